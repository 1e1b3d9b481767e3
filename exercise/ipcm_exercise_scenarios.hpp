// SPDX-License-Identifier: MIT
//
// The companion core's side of the exercises, as scenarios the simulator
// plays (ipcm_sim --play=NAME): built on the same reply rules as the
// exercise routines (ipcm_exercise.h).
#ifndef IPCM_EXERCISE_SCENARIOS_HPP
#define IPCM_EXERCISE_SCENARIOS_HPP

#include <memory>

#include "ipcmsim/simulator.hpp"

namespace ipcm_exercise
{

struct ScenarioEntry {
	const char *name;
	const char *help; // for the usage text
	std::unique_ptr<ipcmsim::Scenario> (*make)();
};

extern const ScenarioEntry scenarios[];
extern const size_t scenario_count;

// The scenario of that name, or null.
std::unique_ptr<ipcmsim::Scenario> make_scenario(const std::string &name);

} // namespace ipcm_exercise

#endif // IPCM_EXERCISE_SCENARIOS_HPP
