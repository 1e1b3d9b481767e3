// SPDX-License-Identifier: MIT
//
// ipcmctl record: every message that arrives, written to a capture file
// that ipcm_sim --replay plays back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "capture/capture.hpp"
#include "capture/json.hpp"
#include "capture/writer.hpp"
#include "ipcm.h"
#include "ipcmctl_channel.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_listen.hpp"

namespace ipcmctl
{

namespace
{

// Writes arriving messages to a capture through a writer for the chosen format. cmd_record checks
// the options, opens the output and runs listen() with a Recorder. Its open() puts the header with
// the memory layout and the wall-clock start, and its write() turns each message into one event.
// Once listening ends, the file is closed first and the number of messages is printed after that,
// so the summary appears only if closing succeeded.
const Command record_cmd = {
    "record",
    "record FILE [--format jsonl|pcapng] [--linktype N] [--channel anon|msg] [--port N] "
    "[--count K] [--duration SECONDS] [--json] [--quiet] [--log-level N]",
    "Writes every message that arrives to FILE (- for standard output) in the\n"
    "capture format (JSON lines: a header with the driver's memory layout and\n"
    "the wall-clock start, then one object per message with its time, node,\n"
    "direction, the 8 descriptor bytes, their fields and the payload as it lay\n"
    "in the pool), which `ipcm_sim --replay=FILE` plays back. Every pool buffer\n"
    "is returned. Ends on Ctrl-C, after K messages or after SECONDS; then says\n"
    "how many messages were recorded (not when FILE is -).\n"
    "\n"
    "  --format jsonl|pcapng  JSON lines (default), or pcapng for Wireshark and\n"
    "                       tshark (with share/ipcm/wireshark/ipcm.lua)\n"
    "  --linktype N         pcapng link type, 147..162 (USER0..USER15;\n"
    "                       default 147)\n"
    "  --channel anon|msg   listen on the anonymous channel (default; ports\n"
    "                       2..254) or the message channel (ports 0..255)\n"
    "  --port N             record only messages for port N; the others are\n"
    "                       returned unrecorded\n"
    "  --count K            end after K messages (K > 0)\n"
    "  --duration SECONDS   end after SECONDS (not a failure)\n"};

// Joins the listening code to the capture writer. The writer must be set before listen() runs,
// because open() and write() use it without a check; path serves the error messages.
struct Recorder final : Listener {
	FILE *f = nullptr;
	std::string path;
	Channel channel = Channel::anon;
	std::unique_ptr<ipcmcap::Writer> writer;

	// Reads errno, so it must run straight after the call that failed. It returns false so that
	// callers can end with "|| failed()".
	bool failed()
	{
		report(record_cmd, "%s: %s", path.c_str(), std::strerror(errno));
		return false;
	}
	bool open(const Layout &l) override
	{
		ipcmcap::Header h;
		h.tool = std::string("ipcmctl (ipcm) ") + ipcm_version();
		// Filled by position, so the order must match the members of the header's layout.
		h.layout = {l.window_addr, l.window_size, l.pool_addr, l.pool_size, l.pos_offset};
		h.has_start = true;
		// The wall clock is read shortly before listen() takes its steady-clock start. Event times
		// count from the latter, so this value plus an event's time gives its arrival only
		// approximately.
		h.start_utc_us = ipcmcap::utc_now_us();
		return writer->begin(h) || failed();
	}
	bool write(int64_t time_us, const Bytes8 &d, const uint8_t *payload) override
	{
		ipcmcap::Event e;
		// The cast cannot meet a negative value: the steady clock does not run backwards, and its
		// start is taken before the channel opens.
		e.time_us = uint64_t(time_us);
		e.node = channel_name(channel);
		e.direction = ipcmcap::Direction::in;
		e.bytes = d;
		Fields fl = decode(d);
		// A buffer message whose payload lies outside the pool arrives with a null pointer and is
		// recorded by its descriptor alone.
		if (!fl.is_param && payload) {
			e.has_payload = true;
			// The bytes are copied because the pool buffer is returned after the sink's call.
			e.payload.assign(payload, payload + fl.len());
		}
		return writer->put(e) || failed();
	}
};

} // namespace

int cmd_record(int argc, char **argv, int first, Common &common)
{
	ListenOptions lo;
	std::string duration_text, format_text = "jsonl", linktype_text;
	bool duration_given = false, linktype_given = false;
	std::vector<std::string> words;
	const OptionDef defs[] = {{"--format", &format_text, nullptr},
	                          {"--linktype", &linktype_text, nullptr, &linktype_given},
	                          {"--channel", &lo.channel, nullptr},
	                          {"--port", &lo.port, nullptr, &lo.port_given},
	                          {"--count", &lo.count, nullptr, &lo.count_given},
	                          {"--duration", &duration_text, nullptr, &duration_given}};
	parse_command(record_cmd, argc, argv, first, common, defs, &words);
	// Exactly one word must be left besides the options, the output's name.
	if (words.size() != 1)
		usage_error(record_cmd, words.empty() ? "no FILE given" : "one FILE only");
	Listening l = parse_listen(record_cmd, lo);
	int64_t duration_ms = -1;
	if (duration_given && !parse_seconds(duration_text, max_seconds, &duration_ms))
		usage_error(record_cmd, "--duration: '%s' is not a number of seconds",
		            duration_text.c_str());
	ipcmcap::Format format;
	if (!ipcmcap::parse_format(format_text, &format))
		usage_error(record_cmd, "--format: '%s' is not jsonl or pcapng",
		            format_text.c_str());
	// The link type is checked and handed to the writer whatever the format, so a bad one is
	// refused with jsonl too.
	unsigned linktype = ipcmcap::default_linktype;
	if (linktype_given && !ipcmcap::parse_linktype(linktype_text, &linktype))
		usage_error(record_cmd, "--linktype: '%s' is not a link type 147..162",
		            linktype_text.c_str());
	apply_common(common);

	Recorder out;
	out.path = words[0];
	out.channel = l.channel;
	const bool to_stdout = out.path == "-";
	// Opening with "wb" empties an existing file, so it comes after the option checks: a mistyped
	// option leaves an earlier capture as it was.
	out.f = to_stdout ? stdout : std::fopen(out.path.c_str(), "wb");
	if (!out.f) {
		report(record_cmd, "%s: %s", out.path.c_str(), std::strerror(errno));
		return status_failed;
	}
	out.writer = ipcmcap::make_writer(format, out.f, linktype);
	// Filled in by listen() but not looked at afterwards, since reaching --duration is a normal
	// end here, unlike the time limit of monitor.
	bool timed_out = false;
	int st = listen(record_cmd, l, out, duration_ms, &timed_out);
	// Closing writes out what stdio still buffers, so a full disk may show only here. The file is
	// closed whatever st says, but a close error is reported only if listening succeeded, so that
	// an earlier failure keeps its status. Standard output is left open.
	if (!to_stdout && std::fclose(out.f) != 0 && st == status_ok) {
		out.failed();
		st = status_failed;
	}
	// With "-" the capture itself went to standard output, and a summary line would end up inside
	// it.
	if (st != status_ok || to_stdout)
		return st;
	// The text form reads "recorded 1 message in FILE" for one message and "recorded 0 messages in
	// FILE" for none; an empty capture is still a success.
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
