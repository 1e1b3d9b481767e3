// SPDX-License-Identifier: MIT
//
// The lines the tools write about themselves, in one form for all of them:
//
//   TOOL: MESSAGE                                   an error, on stderr
//   Usage: TOOL SYNOPSIS                            a refused command line,
//   Try 'TOOL --help' for more information.         on stderr
//   TOOL: --NAME: given more than once; it takes one value
//                                                   an option of one value
//                                                   repeated (a refused
//                                                   command line)
//   TOOL (ipcm) VERSION                             --version, on stdout
//   cannot open NODE: ERRNO TEXT (is the ipcm driver loaded?)
//                                                   a driver node missing
#ifndef IPCMCLI_MESSAGES_HPP
#define IPCMCLI_MESSAGES_HPP

#include <string>
#include <string_view>

namespace ipcmcli
{

// Exit status of ipcmctl and ipcm_exercise when a node of the driver is
// missing (the sender keeps its own 255).
constexpr int status_no_driver = 3;

// "TOOL: MESSAGE" and a newline on standard error, standard output flushed
// first so that the two keep their order.
void error_line(const char *tool, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The two lines of a refused command line on standard error; the second
// names `help_command` ("ipcmctl send") if given, else the tool.
void usage_lines(const char *tool, const char *synopsis, const char *help_command = nullptr);

// The message of an option of one value given a second time, for
// error_line(): "--NAME: given more than once; it takes one value".
std::string repeated_option(std::string_view name);

// "TOOL (ipcm) VERSION" on standard output.
void version_line(const char *tool);

// Whether `node` is one of the driver's device nodes (/dev/mem is not).
bool is_driver_node(const char *node);
// After a failure: whether one of the driver's nodes cannot be opened for
// want of a driver; *what then says so, as open_failure() does, of the
// first such node.
bool driver_missing(std::string *what);
// What to say of a node that cannot be opened: "cannot open NODE: TEXT",
// and for a driver's node whose open failed for want of a driver (ENOENT,
// ENODEV, ENXIO) " (is the ipcm driver loaded?)".
std::string open_failure(const char *node, int err);

} // namespace ipcmcli

#endif // IPCMCLI_MESSAGES_HPP
