// SPDX-License-Identifier: MIT
//
// The scenarios a simulator can play by name (ipcm_sim --play=NAME). A
// library of scenarios adds its table once, at static initialisation, and
// is linked whole into the program that plays them; the program looks them
// up here and knows nothing else of the library.
#ifndef IPCMSIM_SCENARIOS_HPP
#define IPCMSIM_SCENARIOS_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim
{

struct ScenarioEntry {
	const char *name;
	const char *help; // one line for a usage text
	std::unique_ptr<Scenario> (*make)();
};

// Adds count entries (kept by address: a static table) to the registry.
// Returns true, so that a table can be added from a static's initialiser.
bool add_scenarios(const ScenarioEntry *entries, size_t count);
// Every entry added, in the order added.
std::vector<ScenarioEntry> scenarios();
// A new scenario of that name, or null.
std::unique_ptr<Scenario> make_scenario(const std::string &name);

} // namespace ipcmsim

#endif // IPCMSIM_SCENARIOS_HPP
