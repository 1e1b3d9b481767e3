// SPDX-License-Identifier: MIT
//
// The simulator's side of the control socket (see wire.hpp).
#ifndef IPCM_SIM_INTERPOSE_SERVER_HPP
#define IPCM_SIM_INTERPOSE_SERVER_HPP

#include "engine/engine.hpp"

namespace ipcmsim
{

// Answers the requests that arrive on ctl_fd, and on the control sockets
// handed out from it to forked children, until every one of them has been
// closed by the program side. Closes ctl_fd. Returns 0, or -errno when
// ctl_fd is not usable.
int serve(Engine &engine, int ctl_fd);

} // namespace ipcmsim

#endif // IPCM_SIM_INTERPOSE_SERVER_HPP
