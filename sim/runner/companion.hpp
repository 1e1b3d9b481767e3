// SPDX-License-Identifier: MIT
//
// The companion core's side of a run as the options plan it: the faults,
// the log buffer, the echo's corruptions, a scenario, a replay and the
// messages queued before the program starts.
#ifndef IPCM_SIM_RUNNER_COMPANION_HPP
#define IPCM_SIM_RUNNER_COMPANION_HPP

#include <memory>

#include "ipcmsim/simulator.hpp"
#include "runner/log_file.hpp"
#include "runner/options.hpp"
#include "runner/replay.hpp"

namespace ipcmsim::runner
{

// The simulator's configuration for the run: the options' layout and
// behaviour, and the records it keeps.
Config simulator_config(const Options &o);

class Companion
{
public:
	// Plans everything the options ask of the companion core in `sim`, and
	// starts the scenario and the replay (`replay` may be null); sim and
	// replay must outlive this. Dies on a --send the pool cannot take.
	Companion(const Options &o, Simulator &sim, Replay *replay);
	Companion(const Companion &) = delete;
	Companion &operator=(const Companion &) = delete;

	// The scenario played (--play), or null.
	Scenario *scenario() const { return scenario_.get(); }

private:
	std::unique_ptr<LogFileFollower> log_file_;
	std::unique_ptr<Scenario> scenario_;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_COMPANION_HPP
