// SPDX-License-Identifier: MIT
//
// ipcmctl record: every message that arrives, written to a capture file
// that ipcm_sim --replay plays back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture.hpp"
#include "capture/json.hpp"
#include "ipcm.h"
#include "ipcmctl_channel.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_listen.hpp"

namespace ipcmctl
{

namespace
{

const Command record_cmd = {
    "record",
    "record FILE [--channel anon|msg] [--port N] [--count K] [--duration SECONDS] "
    "[--json] [--quiet] [--log-level N]",
    "Writes every message that arrives to FILE (- for standard output) in the\n"
    "capture format (JSON lines: a header with the driver's memory layout, then\n"
    "one object per message with its time, node, direction, the 8 descriptor\n"
    "bytes, their fields and the payload as it lay in the pool), which\n"
    "`ipcm_sim --replay=FILE` plays back. Every pool buffer is returned. Ends\n"
    "on Ctrl-C, after K messages or after SECONDS; then says how many messages\n"
    "were recorded (not when FILE is -).\n"
    "\n"
    "  --channel anon|msg   listen on the anonymous channel (default; ports\n"
    "                       2..254) or the message channel (ports 0..255)\n"
    "  --port N             record only messages for port N; the others are\n"
    "                       returned unrecorded\n"
    "  --count K            end after K messages (K > 0)\n"
    "  --duration SECONDS   end after SECONDS (not a failure)\n"};

struct Recorder final : Listener {
	FILE *f = nullptr;
	std::string path;
	Channel channel = Channel::anon;

	bool failed()
	{
		report(record_cmd, "%s: %s", path.c_str(), std::strerror(errno));
		return false;
	}
	bool line(const std::string &s)
	{
		return (std::fprintf(f, "%s\n", s.c_str()) >= 0 && std::fflush(f) == 0) || failed();
	}
	bool open(const Layout &l) override
	{
		ipcmcap::Header h;
		h.tool = std::string("ipcmctl (ipcm) ") + ipcm_version();
		h.layout = {l.window_addr, l.window_size, l.pool_addr, l.pool_size, l.pos_offset};
		return line(ipcmcap::header_line(h));
	}
	bool write(int64_t time_us, const Bytes8 &d, const uint8_t *payload) override
	{
		ipcmcap::Event e;
		e.time_us = uint64_t(time_us);
		e.node = channel_name(channel);
		e.direction = ipcmcap::Direction::in;
		e.bytes = d;
		Fields fl = decode(d);
		if (!fl.is_param && payload) {
			e.has_payload = true;
			e.payload.assign(payload, payload + fl.len());
		}
		return line(ipcmcap::event_line(e));
	}
};

} // namespace

int cmd_record(int argc, char **argv, int first, Common &common)
{
	ListenOptions lo;
	std::string duration_text;
	bool duration_given = false;
	std::vector<std::string> words;
	const OptionDef defs[] = {{"--channel", &lo.channel, nullptr},
	                          {"--port", &lo.port, nullptr, &lo.port_given},
	                          {"--count", &lo.count, nullptr, &lo.count_given},
	                          {"--duration", &duration_text, nullptr, &duration_given}};
	parse_command(record_cmd, argc, argv, first, common, defs, &words);
	if (words.size() != 1)
		usage_error(record_cmd, words.empty() ? "no FILE given" : "one FILE only");
	Listening l = parse_listen(record_cmd, lo);
	int64_t duration_ms = -1;
	if (duration_given && !parse_seconds(duration_text, max_seconds, &duration_ms))
		usage_error(record_cmd, "--duration: '%s' is not a number of seconds",
		            duration_text.c_str());
	apply_common(common);

	Recorder out;
	out.path = words[0];
	out.channel = l.channel;
	const bool to_stdout = out.path == "-";
	out.f = to_stdout ? stdout : std::fopen(out.path.c_str(), "w");
	if (!out.f) {
		report(record_cmd, "%s: %s", out.path.c_str(), std::strerror(errno));
		return status_failed;
	}
	bool timed_out = false;
	int st = listen(record_cmd, l, out, duration_ms, &timed_out);
	if (!to_stdout && std::fclose(out.f) != 0 && st == status_ok) {
		out.failed();
		st = status_failed;
	}
	if (st != status_ok || to_stdout)
		return st;
	bool ok = common.json ? emit(common, ipcmcap::JsonLine()
	                                         .str("event", "recorded")
	                                         .str("file", out.path)
	                                         .num("messages", l.seen)
	                                         .text())
	                      : emit(common, "recorded " + std::to_string(l.seen) + " message" +
	                                         (l.seen == 1 ? "" : "s") + " in " + out.path);
	return ok ? status_ok : status_failed;
}

} // namespace ipcmctl
