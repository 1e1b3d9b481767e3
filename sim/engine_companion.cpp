// SPDX-License-Identifier: MIT
//
// The companion core: descriptors to and from the program, its echo, its
// console on port 2 of /dev/ipcm_anon and its log buffer.
#include "engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "engine_util.hpp"

namespace ipcmsim
{

// ---------------------------------------------------------------------------
// Descriptors

void Engine::send_packet(Handle &h, std::vector<uint8_t> pkt)
{
	// Sent directly only when nothing is waiting; otherwise this packet would overtake older ones
	// in the backlog.
	if (h.backlog.empty()) {
		ssize_t r = ::send(h.peer, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			return; // sent, or the program's end is gone
	}
	h.backlog.push_back(std::move(pkt));
	// The thread is started by the first packet that has to wait.
	if (!pump_.joinable())
		pump_ = std::thread([this] { pump(); });
	pump_cv_.notify_all();
}

// Moves packets that did not fit into a node's socket as the program reads.
void Engine::pump()
{
	std::unique_lock<std::mutex> l(mu_);
	while (!stopping_) {
		// Built anew each round, because handles_ may change while the lock is dropped for the
		// poll.
		std::vector<pollfd> fds;
		for (auto &[id, h] : handles_)
			if (!h.backlog.empty())
				fds.push_back({h.peer, POLLOUT, 0});
		if (fds.empty()) {
			pump_cv_.wait(l);
			continue;
		}
		// Other engine calls can go on during the poll. Its 20 ms limit bounds how long a stop, or
		// a backlog on another handle, goes unnoticed.
		l.unlock();
		::poll(fds.data(), fds.size(), 20);
		l.lock();
		for (auto &[id, h] : handles_) {
			while (!h.backlog.empty()) {
				auto &p = h.backlog.front();
				ssize_t r =
				    ::send(h.peer, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
				if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
					break;
				// Reached after a send, but also after an error other than a full socket, so a
				// program's end that is gone cannot hold its backlog forever.
				h.backlog.pop_front();
			}
		}
	}
}

void Engine::deliver(Node n, const void *bytes, size_t len)
{
	auto *b = static_cast<const uint8_t *>(bytes);
	std::vector<uint8_t> pkt(b, b + len);
	// The newest open descriptor of the node gets it; with none open it
	// waits for the next open.
	Handle *target = nullptr;
	// The loop does not break, so the last match in the order of handles_ wins.
	for (auto &[id, h] : handles_)
		if (h.node == n)
			target = &h;
	if (target)
		send_packet(*target, std::move(pkt));
	else
		pending_[int(n)].push_back(std::move(pkt));
}

void Engine::record(Node n, bool to_rtos, const uint8_t bytes[8], bool flushed)
{
	Descriptor d{};
	d.node = n;
	d.to_rtos = to_rtos;
	std::memcpy(d.bytes, bytes, 8);
	d.flushed = flushed;
	d.seq = next_seq();
	// The payload is copied now, because the buffer may be released and reused while the record
	// lives on. A parameter message has none.
	if (!d.is_param()) {
		uint8_t *p = pool_at(d.pos());
		if (p && int64_t(d.pos()) + d.len() <= pool_limit() + 16)
			d.payload.assign(p, p + d.len());
	}
	// Stored before the sink runs; receive() also reads its own record back from the end of
	// descriptors_.
	descriptors_.push_back(std::move(d));
	if (trace_sink_)
		trace_sink_(descriptors_.back());
}

// The companion core takes a descriptor the program wrote.
Responder Engine::receive(Node n, const uint8_t bytes[8], Descriptor *out)
{
	Descriptor probe{};
	std::memcpy(probe.bytes, bytes, 8);
	bool flushed = true;
	bool keep = echo_[int(n)];
	auto it = held_.end();
	if (!probe.is_param()) {
		uint32_t pos = probe.pos(), len = probe.len();
		it = find_held(pos, len);
		if (it == held_.end()) {
			violations_.push_back(fmt("buffer message on %s port %u msg %u: pos 0x%x "
			                          "len %u is not a held buffer",
			                          node_name(n), probe.port(), probe.msg_id(), pos,
			                          len));
		} else {
			// Walks the sorted ranges, moving cur past the bytes they cover; a gap leaves it short
			// of end. An unflushed message is reported but still handled below.
			uint64_t cur = pos, end = uint64_t(pos) + len;
			auto ranges = it->second.flushed;
			std::sort(ranges.begin(), ranges.end());
			for (auto &[b, e] : ranges)
				if (b <= cur && e > cur)
					cur = e;
			flushed = cur >= end;
			if (!flushed)
				violations_.push_back(fmt("not flushed: buffer message on %s port "
				                          "%u msg %u: pos 0x%x len %u "
				                          "was sent without a flush of its payload",
				                          node_name(n), probe.port(),
				                          probe.msg_id(), pos, len));
		}
	}
	// Must come before the release below, while the payload is still in a held buffer.
	record(n, true, bytes, flushed);
	*out = descriptors_.back();

	if (n == Node::anon && console_ && probe.port() == 2 && !probe.is_param() &&
	    !out->payload.empty())
		console_payload(out->payload.data(), out->payload.size());

	if (it != held_.end()) {
		if (keep) {
			// Echoed back: the program received it and returns it.
			it->second.by_program = true;
			// The program has to flush again before it sends the echoed buffer on.
			it->second.flushed.clear();
		} else {
			release(it->first, "companion core");
		}
	}
	if (keep) {
		uint8_t back[8];
		std::memcpy(back, bytes, 8);
		int kind = probe.is_param() ? 1 : 0;
		// The count runs only while corruption is set, and just one echo is hit: with 3, the third
		// of its kind, not the sixth.
		if (corrupt_nth_[kind] && ++echoed_[kind] == corrupt_nth_[kind]) {
			if (kind) {
				put_le32(back + 4, le32(back + 4) + 1);
			} else if (uint8_t *p = pool_at(probe.pos()); p && probe.len()) {
				// The complement differs from the byte whatever its value, so the change is sure
				// to show.
				p[0] = uint8_t(~p[0]);
			}
		}
		// Recorded after the corruption, so the trace holds what the program receives.
		record(n, false, back, true);
		deliver(n, back, 8);
	}
	// Handed to the caller, not called here.
	return responder_;
}

void Engine::console_payload(const uint8_t *p, size_t len)
{
	// Text ends at the first NUL, if there is one; the bytes need not be terminated.
	const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(p, 0, len));
	if (nul)
		len = size_t(nul - p);
	console_partial_.append(reinterpret_cast<const char *>(p), len);
	// Each message is shown as it comes; a line may end with its message.
	size_t start = 0, nl;
	while ((nl = console_partial_.find('\n', start)) != std::string::npos) {
		console_lines_.push_back(console_partial_.substr(start, nl - start));
		if (console_sink_)
			console_sink_(console_lines_.back());
		start = nl + 1;
	}
	console_partial_.erase(0, start);
	// What follows the last newline becomes a line of its own: "ab\ncd" gives "ab" and "cd".
	// Nothing is carried over to the next message.
	if (!console_partial_.empty()) {
		console_lines_.push_back(console_partial_);
		if (console_sink_)
			console_sink_(console_lines_.back());
		console_partial_.clear();
	}
}

int Engine::send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len)
{
	std::lock_guard<std::mutex> l(mu_);
	if (len > len_max)
		return -1;
	// Taken in the companion core's name; the buffer changes hands below, once it is filled.
	int pos = alloc(len, false);
	if (pos < 0)
		return -1;
	uint8_t *p = pool_at(uint32_t(pos));
	if (p && len && payload)
		std::memcpy(p, payload, len);
	// The top bit of the second byte stays clear for a buffer message; send_param sets it.
	uint8_t b[8] = {port, uint8_t(msg_id & 0x7f), 0, 0};
	// Position in the low 20 bits, length above: pos 0x40 and len 16 give 0x01000040.
	put_le32(b + 4, uint32_t(pos) | len << 20);
	held_[uint32_t(pos)].by_program = true; // passes to the program
	// Must follow the copy into the pool, as record() reads the payload from there. A trace sink
	// runs here with mu_ held, so it must not call an engine method that locks.
	record(n, false, b, true);
	deliver(n, b, 8);
	return pos;
}

void Engine::send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param)
{
	std::lock_guard<std::mutex> l(mu_);
	uint8_t b[8] = {port, uint8_t(0x80 | (msg_id & 0x7f)), 0, 0};
	put_le32(b + 4, param);
	record(n, false, b, true);
	deliver(n, b, 8);
}

void Engine::send_descriptor(Node n, const uint8_t bytes[8])
{
	std::lock_guard<std::mutex> l(mu_);
	// The bytes go out as given: a position in them is not checked against the held buffers, and
	// none changes hands.
	record(n, false, bytes, true);
	deliver(n, bytes, 8);
}

void Engine::send_raw(Node n, const void *bytes, size_t len)
{
	std::lock_guard<std::mutex> l(mu_);
	// Any length may be sent, and no descriptor is recorded for it.
	deliver(n, bytes, len);
}

void Engine::set_echo(Node n, bool on)
{
	std::lock_guard<std::mutex> l(mu_);
	echo_[int(n)] = on;
}

void Engine::corrupt_echo(bool param, int nth)
{
	std::lock_guard<std::mutex> l(mu_);
	corrupt_nth_[param ? 1 : 0] = nth;
	// Counting starts over, so nth is relative to this call; 0 turns the corruption off.
	echoed_[param ? 1 : 0] = 0;
}

void Engine::set_console(bool on)
{
	std::lock_guard<std::mutex> l(mu_);
	console_ = on;
}

void Engine::write_log(const std::string &text)
{
	std::lock_guard<std::mutex> l(mu_);
	uint8_t *p = memory(cfg_.log_addr);
	if (!p)
		return;
	// Leaves room for the NUL: longer text is cut to 4095 bytes. Each call writes from the start
	// of the buffer, over the earlier text.
	size_t n = std::min(text.size(), log_buffer_size - 1);
	std::memcpy(p, text.data(), n);
	p[n] = 0;
}

void Engine::set_responder(Responder r)
{
	std::lock_guard<std::mutex> l(mu_);
	responder_ = std::move(r);
}

void Engine::set_console_sink(std::function<void(const std::string &)> sink)
{
	std::lock_guard<std::mutex> l(mu_);
	console_sink_ = std::move(sink);
}

void Engine::set_trace_sink(std::function<void(const Descriptor &)> sink)
{
	std::lock_guard<std::mutex> l(mu_);
	trace_sink_ = std::move(sink);
}

std::string Engine::console_text() const
{
	std::lock_guard<std::mutex> l(mu_);
	std::string s;
	// A line that ended with its message, not with a newline, gets one here as well.
	for (auto &line : console_lines_)
		s += line + "\n";
	return s;
}

std::vector<std::string> Engine::console_lines() const
{
	std::lock_guard<std::mutex> l(mu_);
	return console_lines_;
}

} // namespace ipcmsim
