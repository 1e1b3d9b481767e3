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

#include "ipcm.h"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_device.hpp"

namespace
{

using namespace ipcmctl;

const Command tool_cmd = {
    "", "[--json] [--quiet] [--log-level N] COMMAND [ARGS...]",
    "Bring-up and diagnostics of the ipcm driver and the companion core.\n"
    "\n"
    "Commands (ipcmctl COMMAND --help tells more):\n"
    "  info      what the driver reports: window, pool, pos_offset, pool tail,\n"
    "            system information, log buffer\n"
    "  log       the companion core's log buffer as text (--follow to keep reading)\n"
    "  send      send one message (parameter or buffer) to a port\n"
    "  monitor   show every message that arrives, decoded\n"
    "  record    write every message that arrives to a capture file, for\n"
    "            ipcm_sim --replay or Wireshark\n"
    "  convert   a capture from JSON lines to pcapng or back (no driver needed)\n"
    "  stats     what a capture adds up to: counts, sizes, round trips (no\n"
    "            driver needed)\n"
    "  decode    decode descriptors given as hex bytes or words (no driver needed)\n"
    "\n"
    "  --version       show the version and exit\n"};

} // namespace

int main(int argc, char **argv)
{
	// A closed standard output is reported as a failed write, not a signal.
	signal(SIGPIPE, SIG_IGN);

	Common common;
	bool version = false;
	const OptionDef defs[] = {{"--version", nullptr, &version}};
	int i = parse_command(tool_cmd, argc, argv, 1, common, defs, nullptr, true);
	if (version) {
		std::printf("ipcmctl (ipcm) %s\n", ipcm_version());
		return status_ok;
	}
	if (i >= argc)
		usage_error(tool_cmd, "no command given");
	// Off unless asked for: the tool's own output stays clean.
	apply_common(common);

	static const struct {
		const char *name;
		int (*run)(int, char **, int, Common &);
	} commands[] = {{"info", cmd_info},       {"log", cmd_log},       {"send", cmd_send},
	                {"monitor", cmd_monitor}, {"record", cmd_record}, {"decode", cmd_decode},
	                {"convert", cmd_convert}, {"stats", cmd_stats}};
	for (const auto &c : commands)
		if (std::strcmp(argv[i], c.name) == 0)
			return c.run(argc, argv, i + 1, common);
	usage_error(tool_cmd, "unknown command '%s'", argv[i]);
}
