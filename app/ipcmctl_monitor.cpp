// SPDX-License-Identifier: MIT
//
// ipcmctl monitor: every message that arrives, decoded.
#include <atomic>
#include <chrono>
#include <string>

#include "ipcmctl_channel.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_stop.hpp"

namespace ipcmctl
{

namespace
{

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

// What the sink shares with the command; the sink runs on the anonymous
// channel's receive thread or on this one.
struct Monitor {
	const Common *common;
	Channel channel;
	int port = -1; // -1: every port
	uint32_t count = 0;
	std::chrono::steady_clock::time_point start;
	std::atomic<uint32_t> seen{0};
	std::atomic<bool> output_failed{false};
};

void on_message(void *ctx, const Bytes8 &d, const uint8_t *payload)
{
	auto *m = static_cast<Monitor *>(ctx);
	if (m->port >= 0 && d[0] != m->port)
		return;
	uint32_t n = m->seen.load(std::memory_order_relaxed);
	if ((m->count && n >= m->count) || m->output_failed.load(std::memory_order_relaxed))
		return; // done; the buffer is still returned
	int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
	                 std::chrono::steady_clock::now() - m->start)
	                 .count();
	std::string line = m->common->json ? message_json("received", us, m->channel, d, payload)
	                                   : message_text("received", us, m->channel, d, payload);
	if (!emit(*m->common, line)) {
		m->output_failed.store(true, std::memory_order_relaxed);
		request_stop();
	}
	m->seen.store(n + 1, std::memory_order_relaxed);
	if (m->count && n + 1 >= m->count)
		request_stop();
}

} // namespace

int cmd_monitor(int argc, char **argv, int first, Common &common)
{
	std::string channel = "anon", port_text, count_text, timeout_text;
	bool port_given = false, count_given = false, timeout_given = false;
	const OptionSpec specs[] = {{"--channel", &channel, nullptr},
	                            {"--port", &port_text, nullptr, &port_given},
	                            {"--count", &count_text, nullptr, &count_given},
	                            {"--timeout", &timeout_text, nullptr, &timeout_given}};
	parse_command(monitor_cmd, argc, argv, first, common, specs, nullptr);

	Monitor m;
	m.common = &common;
	m.channel = parse_channel(monitor_cmd, channel);
	if (port_given)
		m.port = parse_port(monitor_cmd, m.channel, port_text);
	if (count_given && (!parse_uint(count_text, UINT32_MAX, &m.count) || m.count == 0))
		usage_error(monitor_cmd, "--count: '%s' is not a count above 0",
		            count_text.c_str());
	int64_t timeout_ms = -1;
	if (timeout_given && !parse_seconds(timeout_text, &timeout_ms))
		usage_error(monitor_cmd, "--timeout: '%s' is not a number of seconds",
		            timeout_text.c_str());
	apply_common(common);

	int stop = stop_fd();
	if (stop < 0) {
		report(monitor_cmd, "cannot wait for an interrupt");
		return status_failed;
	}
	Device dev(monitor_cmd);
	if (int st = dev.open_port())
		return st;
	m.start = std::chrono::steady_clock::now();
	if (int st = dev.open_channel(m.channel, on_message, &m))
		return st;
	bool timed_out = false;
	if (int st = dev.receive(stop, timeout_ms, &timed_out))
		return st;
	if (m.output_failed.load())
		return status_failed;
	uint32_t seen = m.seen.load();
	if (timed_out && m.count && seen < m.count) {
		report(monitor_cmd, "timed out after %u of %u messages", seen, m.count);
		return status_failed;
	}
	return status_ok;
}

} // namespace ipcmctl
