// SPDX-License-Identifier: MIT
//
// How a run ended, as the exit status (by its precedence, see the usage
// text) and the report's lines on it.
#ifndef IPCM_SIM_RUNNER_EXIT_STATUS_HPP
#define IPCM_SIM_RUNNER_EXIT_STATUS_HPP

#include <cstdio>
#include <string>

#include "runner/options.hpp"
#include "runner/program_run.hpp"

namespace ipcmsim::runner
{

// Writes to `report` the lines on how the program ended (what was running
// when it was ended, the descendants it left, a timeout, a stall, a
// signal) and returns the run's exit status before a replay check.
int exit_status(const Options &o, const RunEnd &end, bool violations, FILE *report);

// The JSON report's cause: the lines exit_status() wrote, or the reason it
// writes none for: the program's own status, or, when the program exited
// 0, the check that failed the run.
std::string report_cause(const Options &o, const RunEnd &end, int code, const char *lines,
                         bool diverged, bool violations);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_EXIT_STATUS_HPP
