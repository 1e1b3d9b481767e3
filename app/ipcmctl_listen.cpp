// SPDX-License-Identifier: MIT
//
// Listening on a channel.
#include "ipcmctl_listen.hpp"

#include "ipcmctl_channel.hpp"
#include "ipcmctl_stop.hpp"

namespace ipcmctl
{

namespace
{

// What the sink shares with the command; the sink runs on the anonymous
// channel's receive thread or on this one.
struct Shared {
	Listening *l;
	Listener *out;
	std::chrono::steady_clock::time_point start;
	std::atomic<uint32_t> seen{0};
	std::atomic<bool> output_failed{false};
};

void on_message(void *ctx, const Bytes8 &d, const uint8_t *payload)
{
	auto *s = static_cast<Shared *>(ctx);
	// A negative port lets everything through. Messages for other ports leave here before the
	// counter, so they do not use up --count.
	if (s->l->port >= 0 && d[0] != s->l->port)
		return;
	const uint32_t count = s->l->count;
	// A separate load and store replace an atomic increment, which is right only as long as calls
	// to the sink do not overlap.
	uint32_t n = s->seen.load(std::memory_order_relaxed);
	// Messages can still arrive between the stop request and the end of receive(). Dropping them
	// keeps seen from passing count.
	if ((count && n >= count) || s->output_failed.load(std::memory_order_relaxed))
		return; // done; the buffer is still returned
	int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
	                 std::chrono::steady_clock::now() - s->start)
	                 .count();
	if (!s->out->write(us, d, payload)) {
		s->output_failed.store(true, std::memory_order_relaxed);
		request_stop();
	}
	s->seen.store(n + 1, std::memory_order_relaxed);
	if (count && n + 1 >= count)
		request_stop();
}

} // namespace

Listening parse_listen(const Command &cmd, const ListenOptions &o)
{
	Listening l;
	// The channel comes first because parse_port checks the port against it.
	l.channel = parse_channel(cmd, o.channel);
	if (o.port_given)
		l.port = parse_port(cmd, l.channel, o.port);
	// A count of 0 means no limit inside the program, so an explicit 0 is refused.
	if (o.count_given && (!parse_uint(o.count, UINT32_MAX, &l.count) || l.count == 0))
		usage_error(cmd, "--count: '%s' is not a count above 0", o.count.c_str());
	return l;
}

int listen(const Command &cmd, Listening &l, Listener &out, int64_t timeout_ms, bool *timed_out)
{
	int stop = stop_fd();
	if (stop < 0) {
		report(cmd, "cannot wait for an interrupt");
		return status_failed;
	}
	Device dev(cmd);
	if (int st = dev.open_port())
		return st;
	// The writer is opened before the channel, since on the anonymous channel the receive thread
	// may call the sink as soon as open_channel runs. For the same reason s is filled in
	// completely first.
	if (!out.open(dev.layout()))
		return status_failed;
	Shared s;
	s.l = &l;
	s.out = &out;
	s.start = std::chrono::steady_clock::now();
	if (int st = dev.open_channel(l.channel, on_message, &s))
		return st;
	int st = dev.receive(stop, timeout_ms, timed_out);
	l.seen = s.seen.load();
	if (st)
		return st;
	// A failed write ends receive() through the same stop request as a reached count, so only this
	// flag tells the two apart.
	return s.output_failed.load() ? status_failed : status_ok;
}

} // namespace ipcmctl
