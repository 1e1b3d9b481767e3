// SPDX-License-Identifier: MIT
//
// The program's descendants: the runner is their subreaper, so that every
// process the program starts stays below the runner in the process tree,
// whatever group or session it moved to; what is left of them can be found
// and ended.
#ifndef IPCM_SIM_RUNNER_DESCENDANTS_HPP
#define IPCM_SIM_RUNNER_DESCENDANTS_HPP

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ipcmsim::runner
{

struct Process {
	pid_t pid;
	std::string name; // as the kernel names it (the command, 15 bytes at most)
};

// Set in the program's environment to the runner's pid: what finds the
// descendants that left the tree where the runner cannot be their
// subreaper (under qemu-user, which refuses the request).
constexpr const char *run_env = "IPCM_SIM_RUN";

// Makes the calling process the subreaper of its descendants.
void adopt_orphans();

// The living processes below this one in the process tree (zombies left
// out), parents before their children; without the subreaper, also those
// that carry this runner's run_env.
std::vector<Process> descendants();

enum class Membership { outside, inside, unknown };

// Whether process pid belongs to the run of the runner `runner`: runner is
// its ancestor (zombies and stopped processes included), or its
// environment names runner in run_env. unknown when pid, or a process on
// its way up, cannot be read.
Membership run_member(pid_t pid, pid_t runner);

// Sends sig to each.
void signal_each(const std::vector<Process> &procs, int sig);

// "pid 12 (sh), pid 13 (sleep)", the first `cap` of them, then "and N more".
std::string named(const std::vector<Process> &procs, size_t cap = 10);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_DESCENDANTS_HPP
