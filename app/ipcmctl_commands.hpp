// SPDX-License-Identifier: MIT
//
// The commands of ipcmctl. Each parses its own words (argv[first..argc),
// after the command's name) and returns the exit status.
#ifndef IPCMCTL_COMMANDS_HPP
#define IPCMCTL_COMMANDS_HPP

#include "ipcmctl_cli.hpp"

namespace ipcmctl
{

int cmd_info(int argc, char **argv, int first, Common &common);
int cmd_log(int argc, char **argv, int first, Common &common);
int cmd_send(int argc, char **argv, int first, Common &common);
int cmd_monitor(int argc, char **argv, int first, Common &common);
int cmd_record(int argc, char **argv, int first, Common &common);
int cmd_decode(int argc, char **argv, int first, Common &common);
int cmd_convert(int argc, char **argv, int first, Common &common);
int cmd_stats(int argc, char **argv, int first, Common &common);

} // namespace ipcmctl

#endif // IPCMCTL_COMMANDS_HPP
