// SPDX-License-Identifier: MIT
//
// Starting the program under the runner, with the preloaded interposer.
#ifndef IPCM_SIM_RUNNER_LAUNCH_HPP
#define IPCM_SIM_RUNNER_LAUNCH_HPP

#include <string>
#include <vector>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

bool is_file(const std::string &path);

// How the program is started.
struct Launch {
	std::string path;                  // "" when not found
	std::string preload;               // the interposer library
	std::vector<std::string> emulator; // command words, or none
};

// From the program's ELF header: a program of the runner's architecture
// gets the interposer of --preload, IPCM_SIM_PRELOAD, the one beside the
// runner (build tree or install tree) or the installed one, and the
// emulator of --emulator or IPCM_SIM_EMULATOR if any. A program of another
// architecture (an ARM program on a PC) gets the interposer built for it
// (--preload, or DIR/TRIPLET/libipcm_sim_preload.so beside the runner, or
// in lib/TRIPLET or lib/ipcm_sim/TRIPLET of the install tree) and qemu-user
// for it. Dies (status 125) when one is missing, saying what is needed.
// Under --kernel: the program's path only (no interposer, no emulator).
Launch plan_launch(const Options &o);

// In the forked child: runs the program with the interposer and the control
// socket ctl (under --kernel as it is, ctl unused). Exits with
// status_not_found or status_cannot_run when the program cannot be started.
[[noreturn]] void exec_program(const Options &o, const Launch &l, int ctl);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_LAUNCH_HPP
