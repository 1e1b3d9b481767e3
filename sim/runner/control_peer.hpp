// SPDX-License-Identifier: MIT
//
// Who may connect to a run's control socket: the runner's own user, from
// outside the run. The program under test and what it started are the
// audited side: a control connection of theirs could end the run, plan
// faults or hold the runner, so they are refused whatever their user.
#ifndef IPCM_SIM_RUNNER_CONTROL_PEER_HPP
#define IPCM_SIM_RUNNER_CONTROL_PEER_HPP

#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace ipcmsim::runner
{

// Why the peer with these credentials (SO_PEERCRED) is refused by the
// runner `runner` running as user `owner`, or "" when it is admitted. A
// peer is of the run when `runner` is an ancestor of it, or when its
// environment names `runner` in run_env (a process that left the tree);
// one whose process cannot be read any more, or that has no pid in this
// namespace, is refused too. With by_program, the run's processes are
// admitted (the user is checked all the same).
std::string peer_refusal(const ucred &peer, pid_t runner, uid_t owner, bool by_program);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CONTROL_PEER_HPP
