// SPDX-License-Identifier: MIT
//
// The command line of ipcmctl: exit statuses, the options every command
// takes, one parser for the options of a command, usage errors and the
// numbers of the command line.
#ifndef IPCMCTL_CLI_HPP
#define IPCMCTL_CLI_HPP

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipcmcli/messages.hpp"
#include "ipcmcli/once.hpp"
#include "ipcmcli/parse.hpp"

namespace ipcmctl
{

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_failed = 1;                          // the operation failed
constexpr int status_usage = 2;                           // the command line was refused
constexpr int status_missing = ipcmcli::status_no_driver; // a node of the driver is missing

// Options that every command takes.
struct Common {
	bool json = false;  // one JSON object per line
	bool quiet = false; // nothing on standard output
	int log_level = 0;  // the library's diagnostic log; off by default
	// The options of one value given so far, before the command and after
	// it.
	ipcmcli::GivenOnce given;
};

// A command: its name, its synopsis (the usage line after "ipcmctl ") and
// the text of its own options for --help.
struct Command {
	const char *name;
	const char *synopsis;
	const char *options_help;
};

// One option of a command. Exactly one of value (an option with a value,
// as --name VALUE or --name=VALUE) and flag (an option without one) is set.
struct OptionDef {
	const char *name;
	std::string *value;
	bool *flag;
	bool *given = nullptr; // set when the option appears
};

// Parses argv[first..argc) for `cmd`: the common options, the command's own
// (`defs`) and, in `positional`, the other words (everything after "--"
// too). Handles --help (exits 0) and refuses an unknown option, a missing
// value, an option of one value given again (in `common.given`, before the
// command too) and positional words where `positional` is null (exits 2). With
// `stop_at_word` it stops at the first word that is not an option and
// returns its index (argc when there is none).
int parse_command(const Command &cmd, int argc, char **argv, int first, Common &common,
                  std::span<const OptionDef> defs, std::vector<std::string> *positional,
                  bool stop_at_word = false);

// Reports a refused command line of `cmd` ("ipcmctl CMD: message", the usage
// line and a pointer to --help on standard error) and exits with status 2.
// The tool's own command line is the command with the empty name.
[[noreturn]] void usage_error(const Command &cmd, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Reports a failure on standard error as "ipcmctl CMD: message".
void report(const Command &cmd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one line of output (a newline is added) and flushes it, unless
// --quiet; false when standard output failed.
bool emit(const Common &common, const std::string &line);

// Numbers, seconds and hex bytes of the command line, read as every tool
// reads them.
using ipcmcli::parse_hex_bytes;
using ipcmcli::parse_int;
using ipcmcli::parse_seconds;
using ipcmcli::parse_uint;
using ipcmcli::parse_word;
// The longest time an option takes: a day.
constexpr uint32_t max_seconds = 86400;

} // namespace ipcmctl

#endif // IPCMCTL_CLI_HPP
