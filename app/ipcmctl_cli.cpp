// SPDX-License-Identifier: MIT
//
// Parsing the command line of ipcmctl.
#include "ipcmctl_cli.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ipcmctl
{

namespace
{

// Turns the words of argv into option settings and positional words, and holds the ways the tool
// prints, refuses and fails. parse_command looks each option up in two tables, the common options
// and the caller's own, and writes through the pointers it finds there. A refusal goes to
// usage_error, which ends the process, so callers need no error path for it. Failure text, fatal
// or not, passes through vreport; ordinary output passes through emit.
const char common_help[] =
    "Common options (before or after the command):\n"
    "  --json          one JSON object per line\n"
    "  --quiet         nothing on standard output; the exit status tells\n"
    "  --log-level N   show the library's diagnostic log at level N (0 off, the\n"
    "                  default; 1 err, 2 warning, 3 info, 4 debug)\n"
    "  -h, --help      show this help and exit\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 the command line was\n"
    "refused, 3 a device node of the driver is missing.\n";

// "ipcmctl" and the command's name, if it has one.
std::string tool_and(const Command &cmd)
{
	return *cmd.name ? std::string("ipcmctl ") + cmd.name : "ipcmctl";
}

// The text is cut at 1023 bytes. It is handed on as a %s argument, so a percent sign typed by the
// user is not read as a format again.
void vreport(const Command &cmd, const char *fmt, va_list ap)
{
	char text[1024];
	std::vsnprintf(text, sizeof text, fmt, ap);
	ipcmcli::error_line(tool_and(cmd).c_str(), "%s", text);
}

[[noreturn]] void show_help(const Command &cmd)
{
	std::printf("Usage: ipcmctl %s\n\n%s\n%s", cmd.synopsis, cmd.options_help, common_help);
	std::exit(status_ok);
}

} // namespace

void usage_error(const Command &cmd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(cmd, fmt, ap);
	va_end(ap);
	ipcmcli::usage_lines("ipcmctl", cmd.synopsis, tool_and(cmd).c_str());
	std::exit(status_usage);
}

void report(const Command &cmd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(cmd, fmt, ap);
	va_end(ap);
}

int parse_command(const Command &cmd, int argc, char **argv, int first, Common &common,
                  std::span<const OptionDef> defs, std::vector<std::string> *positional,
                  bool stop_at_word)
{
	std::string log_level;
	bool log_level_given = false;
	const OptionDef common_defs[] = {{"--json", nullptr, &common.json},
	                                 {"--quiet", nullptr, &common.quiet},
	                                 {"--log-level", &log_level, nullptr, &log_level_given}};
	bool words_only = false;
	int i = first;
	for (; i < argc; i++) {
		std::string a = argv[i];
		// A lone "-" or an empty string counts as a word here, while "--" does not stop the scan.
		if (stop_at_word && (a.size() < 2 || a[0] != '-'))
			break;
		if (words_only || a.size() < 2 || a[0] != '-') {
			if (!positional)
				usage_error(cmd, "unexpected argument '%s'", a.c_str());
			positional->push_back(a);
			continue;
		}
		if (a == "--") {
			words_only = true;
			continue;
		}
		if (a == "-h" || a == "--help")
			show_help(cmd);
		size_t eq = a.find('=');
		std::string name = a.substr(0, eq);
		const OptionDef *def = nullptr;
		for (const OptionDef &s : common_defs)
			def = name == s.name ? &s : def;
		// Searched second, so a command's own option replaces a common one of the same name.
		for (const OptionDef &s : defs)
			def = name == s.name ? &s : def;
		if (!def) {
			// A negative number is a word, for the commands that take them.
			uint32_t v;
			if (positional && parse_word(a, &v)) {
				positional->push_back(a);
				continue;
			}
			usage_error(cmd, "unknown option '%s'", name.c_str());
		}
		// Only options with a value are held to one use; a repeated flag just sets the same bool
		// again.
		if (def->value && !common.given.first(name))
			usage_error(cmd, "%s", ipcmcli::repeated_option(name).c_str());
		if (def->given)
			*def->given = true;
		// A separate value is taken whatever it looks like: in "--log-level -1" the -1 is the
		// value.
		if (def->flag) {
			if (eq != std::string::npos)
				usage_error(cmd, "%s takes no value", name.c_str());
			*def->flag = true;
		} else if (eq != std::string::npos) {
			*def->value = a.substr(eq + 1);
		} else if (i + 1 < argc) {
			*def->value = argv[++i];
		} else {
			usage_error(cmd, "%s needs a value", name.c_str());
		}
	}
	int64_t level;
	// Checked after the loop, so --help wins over a bad level. The range makes the cast to int
	// lossless, and without the option a level from an earlier parse stays.
	if (log_level_given && !parse_int(log_level, INT_MIN, INT_MAX, &level))
		usage_error(cmd, "--log-level: '%s' is not a number", log_level.c_str());
	if (log_level_given)
		common.log_level = int(level);
	return i;
}

bool emit(const Common &common, const std::string &line)
{
	if (common.quiet)
		return true;
	std::fwrite(line.data(), 1, line.size(), stdout);
	std::fputc('\n', stdout);
	// The stream's error flag also catches a failed fwrite or fputc above, whose results are not
	// looked at.
	return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

} // namespace ipcmctl
