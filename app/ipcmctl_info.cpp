// SPDX-License-Identifier: MIT
//
// ipcmctl info: what the driver reports.
#include <cstdio>
#include <string>

#include "capture/json.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_device.hpp"

namespace ipcmctl
{

using ipcmcap::JsonLine;

namespace
{

// Collects what the driver reports and prints it as one JSON object or as six labelled text lines.
// cmd_info opens the port core, then the system channel, and asks for the system-information reply
// and the log buffer. The layout and the pool's tail words are read last, and printing starts only
// once all values are in hand, so a failed open or query leaves no half report.
const Command info_cmd = {
    "info", "info [--json] [--quiet] [--log-level N]",
    "Shows what the driver reports: the companion core's window and the buffer\n"
    "pool (physical address and size), pos_offset, the three pool tail words\n"
    "(16, 12 and 8 bytes before the pool's end), the 8 bytes of the system-\n"
    "information reply as the driver gave them, and the log buffer's address.\n"};

// Pads the name to 11 columns so that the values line up, then formats from offset n, the count
// the first call returned. A format may use fewer than three values; printf ignores the surplus
// arguments. Names must stay far shorter than the buffer, or n would point past its end.
std::string text_line(const char *name, const char *fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
	char s[128];
	int n = std::snprintf(s, sizeof s, "%-11s", name);
	std::snprintf(s + n, sizeof s - size_t(n), fmt, a, b, c);
	return s;
}

} // namespace

int cmd_info(int argc, char **argv, int first, Common &common)
{
	parse_command(info_cmd, argc, argv, first, common, {}, nullptr);
	apply_common(common);

	Device dev(info_cmd);
	if (int st = dev.open_port())
		return st;
	if (int st = dev.open_sys())
		return st;
	Bytes8 sysinfo;
	if (int st = dev.sysinfo(&sysinfo))
		return st;
	LogBuffer log;
	if (int st = dev.log_buffer(&log))
		return st;

	const Layout &l = dev.layout();
	const uint32_t tail[3] = {dev.pool_tail(16), dev.pool_tail(12), dev.pool_tail(8)};
	bool ok;
	if (common.json) {
		JsonLine j;
		j.num("window_addr", l.window_addr)
		    .num("window_size", l.window_size)
		    .num("pool_addr", l.pool_addr)
		    .num("pool_size", l.pool_size)
		    .num("pos_offset", l.pos_offset)
		    .num("pool_tail_16", tail[0])
		    .num("pool_tail_12", tail[1])
		    .num("pool_tail_8", tail[2])
		    .str("sysinfo", hex(sysinfo.data(), sysinfo.size()))
		    .num("log_addr", log.paddr);
		ok = emit(common, j.text());
	} else {
		std::string s = hex(sysinfo.data(), sysinfo.size());
		std::string bytes;
		// Splits the hex digits into pairs, with a blank before each pair but the first: "0a1b"
		// becomes "0a 1b".
		for (size_t i = 0; i < s.size(); i += 2)
			bytes += (i ? " " : "") + s.substr(i, 2);
		// The && chain stops at the first line that cannot be written, and that decides the exit
		// status.
		ok = emit(common, text_line("window", "0x%08x size 0x%08x", l.window_addr,
		                            l.window_size)) &&
		     emit(common,
		          text_line("pool", "0x%08x size 0x%08x", l.pool_addr, l.pool_size)) &&
		     emit(common, text_line("pos_offset", "0x%08x", l.pos_offset)) &&
		     emit(common, text_line("pool tail", "0x%08x 0x%08x 0x%08x", tail[0], tail[1],
		                            tail[2])) &&
		     emit(common, std::string("sysinfo    ") + bytes) &&
		     emit(common, text_line("log buffer", "0x%08x", log.paddr));
	}
	return ok ? status_ok : status_failed;
}

} // namespace ipcmctl
