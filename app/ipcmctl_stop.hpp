// SPDX-License-Identifier: MIT
//
// Stopping a command that runs until interrupted: a pipe that becomes
// readable on SIGINT or SIGTERM, or when the command stops itself.
#ifndef IPCMCTL_STOP_HPP
#define IPCMCTL_STOP_HPP

namespace ipcmctl
{

// Installs the handlers (once) and returns the pipe's end to wait on, or -1
// when no pipe can be had.
int stop_fd();
// Makes stop_fd() readable; async-signal-safe, callable from any thread.
void request_stop();

} // namespace ipcmctl

#endif // IPCMCTL_STOP_HPP
