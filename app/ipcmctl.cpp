// SPDX-License-Identifier: MIT
//
// ipcmctl: bring-up and diagnostics of the ipcm driver and the companion
// core, one command per question.
//
//   ipcmctl [--json] [--quiet] [--log-level N] COMMAND [ARGS...]
//
// Exit status: 0 success, 1 the operation failed, 2 the command line was
// refused, 3 a device node of the driver is missing.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ipcmctl_commands.hpp"
#include "ipcmctl_device.hpp"

namespace
{

using namespace ipcmctl;

const char usage_text[] =
    "Usage: ipcmctl [--json] [--quiet] [--log-level N] COMMAND [ARGS...]\n"
    "Bring-up and diagnostics of the ipcm driver and the companion core.\n"
    "\n"
    "Commands:\n"
    "  info      what the driver reports: window, pool, pos_offset, pool tail,\n"
    "            system information, log buffer\n"
    "  log       the companion core's log buffer as text (--follow to keep reading)\n"
    "  send      send one message (parameter or buffer) to a port\n"
    "  monitor   show every message that arrives, decoded\n"
    "  decode    decode descriptors given as hex bytes or words (no driver needed)\n"
    "\n"
    "Common options (before or after COMMAND):\n"
    "  --json          one JSON object per line\n"
    "  --quiet         nothing on standard output; the exit status tells\n"
    "  --log-level N   show the library's diagnostic log at level N (0 off, the\n"
    "                  default; 1 err, 2 warning, 3 info, 4 debug)\n"
    "  -h, --help      show this help (ipcmctl COMMAND --help: the command's)\n"
    "  --version       show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 the command line was\n"
    "refused, 3 a device node of the driver is missing.\n";

[[noreturn]] void refuse(const char *fmt, const char *what)
{
	std::fputs("ipcmctl: ", stderr);
	std::fprintf(stderr, fmt, what);
	std::fputs("\nUsage: ipcmctl [--json] [--quiet] [--log-level N] COMMAND [ARGS...]\n"
	           "Try 'ipcmctl --help' for more information.\n",
	           stderr);
	std::exit(status_usage);
}

} // namespace

int main(int argc, char **argv)
{
	// A closed standard output is reported as a failed write, not a signal.
	signal(SIGPIPE, SIG_IGN);

	Common common;
	int i = 1;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "-h" || a == "--help") {
			std::fputs(usage_text, stdout);
			return status_ok;
		}
		if (a == "--version") {
			std::printf("ipcmctl (ipcm) %s\n", IPCM_VERSION);
			return status_ok;
		}
		if (a == "--json") {
			common.json = true;
		} else if (a == "--quiet") {
			common.quiet = true;
		} else if (a == "--log-level" || a.rfind("--log-level=", 0) == 0) {
			std::string v = a.size() > 11  ? a.substr(12)
			                : i + 1 < argc ? argv[++i]
			                               : "";
			if (!parse_int(v, &common.log_level))
				refuse("--log-level: '%s' is not a number", v.c_str());
		} else if (!a.empty() && a[0] == '-') {
			refuse("unknown option '%s'", a.c_str());
		} else {
			break;
		}
	}
	if (i >= argc)
		refuse("%s", "no command given");
	// Off unless asked for: the tool's own output stays clean.
	apply_common(common);

	static const struct {
		const char *name;
		int (*run)(int, char **, int, Common &);
	} commands[] = {{"info", cmd_info},
	                {"log", cmd_log},
	                {"send", cmd_send},
	                {"monitor", cmd_monitor},
	                {"decode", cmd_decode}};
	for (const auto &c : commands)
		if (std::strcmp(argv[i], c.name) == 0)
			return c.run(argc, argv, i + 1, common);
	refuse("unknown command '%s'", argv[i]);
}
