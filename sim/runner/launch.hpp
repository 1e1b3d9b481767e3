// SPDX-License-Identifier: MIT
//
// Starting the program under the runner, with the preloaded interposer.
#ifndef IPCM_SIM_RUNNER_LAUNCH_HPP
#define IPCM_SIM_RUNNER_LAUNCH_HPP

#include <string>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

bool is_file(const std::string &path);

// The interposer library: --preload, IPCM_SIM_PRELOAD, the one beside the
// runner (build tree or install tree), or the installed one.
std::string find_preload(const Options &o);

// In the forked child: runs the program with the interposer and the control
// socket ctl (under an emulator when it needs one). Exits with
// status_not_found or status_cannot_run when the program cannot be started.
[[noreturn]] void exec_program(const Options &o, const std::string &preload, int ctl);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_LAUNCH_HPP
