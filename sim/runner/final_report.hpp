// SPDX-License-Identifier: MIT
//
// The report at the end of a run, text or JSON: a scenario's summary, the
// replay check, how the program ended, the pool's accounts and the
// violations; and the run's exit status that goes with it.
#ifndef IPCM_SIM_RUNNER_FINAL_REPORT_HPP
#define IPCM_SIM_RUNNER_FINAL_REPORT_HPP

#include <cstddef>
#include <cstdio>

#include "ipcmsim/simulator.hpp"
#include "runner/options.hpp"
#include "runner/program_run.hpp"
#include "runner/replay.hpp"

namespace ipcmsim::runner
{

// What the report draws on besides the simulator and how the run ended.
struct RunParts {
	Scenario *scenario = nullptr; // --play
	Replay *replay = nullptr;     // --replay
	size_t console_escaped = 0;   // bytes of console lines shown escaped
};

// Writes the report to `report` and returns the run's exit status.
int report_run(const Options &o, Simulator &sim, const RunEnd &end, const RunParts &parts,
               FILE *report);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_FINAL_REPORT_HPP
