// SPDX-License-Identifier: MIT
//
// ipcmctl monitor: every message that arrives, decoded.
#include <string>

#include "ipcmctl_channel.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_listen.hpp"

namespace ipcmctl
{

namespace
{

// Prints messages as they arrive by giving the shared listening code a writer that formats one
// message per call. cmd_monitor checks the options, fills a Shown with the output options and the
// channel, and passes it to listen(), which calls write() for messages that pass the port filter.
// When output fails, write() returns false and the listening ends. Afterwards l.seen and timed_out
// decide whether a time limit counts as a failure.
const Command monitor_cmd = {
    "monitor",
    "monitor [--channel anon|msg] [--port N] [--count K] [--timeout SECONDS] [--json] "
    "[--quiet] [--log-level N]",
    "Shows every message that arrives, decoded: the time since the start, the\n"
    "channel, port, msg_id, kind, the parameter or the payload's position and\n"
    "length, and the payload as text or as a hex dump. Every pool buffer is\n"
    "returned. Ends on Ctrl-C, after K messages or at the timeout.\n"
    "\n"
    "  --channel anon|msg  listen on the anonymous channel (default; ports\n"
    "                      2..254) or the message channel (ports 0..255)\n"
    "  --port N            show only messages for port N; the others are\n"
    "                      returned unseen\n"
    "  --count K           end after K messages (K > 0)\n"
    "  --timeout SECONDS   end after SECONDS; with --count, before K messages\n"
    "                      arrived, this is a failure (status 1)\n"};

// Neither common nor channel has an initial value, so both must be set before listen() is called.
// The inherited open() is enough, as the output does not use the memory layout. On the anonymous
// channel write() runs on the receive thread.
struct Shown final : Listener {
	const Common *common;
	Channel channel;
	bool write(int64_t time_us, const Bytes8 &d, const uint8_t *payload) override
	{
		return emit(*common, common->json
		                         ? message_json("received", time_us, channel, d, payload)
		                         : message_text("received", time_us, channel, d, payload));
	}
};

} // namespace

int cmd_monitor(int argc, char **argv, int first, Common &common)
{
	ListenOptions lo;
	std::string timeout_text;
	bool timeout_given = false;
	const OptionDef defs[] = {{"--channel", &lo.channel, nullptr},
	                          {"--port", &lo.port, nullptr, &lo.port_given},
	                          {"--count", &lo.count, nullptr, &lo.count_given},
	                          {"--timeout", &timeout_text, nullptr, &timeout_given}};
	parse_command(monitor_cmd, argc, argv, first, common, defs, nullptr);
	Listening l = parse_listen(monitor_cmd, lo);
	// A negative limit means none, and it stays so unless --timeout replaces it with milliseconds.
	int64_t timeout_ms = -1;
	if (timeout_given && !parse_seconds(timeout_text, max_seconds, &timeout_ms))
		usage_error(monitor_cmd, "--timeout: '%s' is not a number of seconds",
		            timeout_text.c_str());
	apply_common(common);

	Shown out;
	out.common = &common;
	out.channel = l.channel;
	bool timed_out = false;
	if (int st = listen(monitor_cmd, l, out, timeout_ms, &timed_out))
		return st;
	// With --count 5 and three messages by the time limit, this reports "timed out after 3 of 5
	// messages" and fails. Without --count, l.count is 0 and the time limit is a normal end.
	// Comparing seen as well accepts a last message that arrived just as the time ran out.
	if (timed_out && l.count && l.seen < l.count) {
		report(monitor_cmd, "timed out after %u of %u messages", l.seen, l.count);
		return status_failed;
	}
	return status_ok;
}

} // namespace ipcmctl
