// SPDX-License-Identifier: MIT
#include "engine/companion.hpp"

#include <algorithm>
#include <cstring>

#include "engine/util.hpp"

namespace ipcmsim
{

// Plays the far side of the link. A descriptor from the program enters through take, which checks
// a buffer message against the pool, has the carrier record it, feeds console text and then either
// echoes the message or returns its buffer. Sends in the other direction build eight bytes, have
// them recorded and then delivered, in that order, because the carrier pairs a delivery with its
// latest record. Raw sends skip the record.
Companion::Companion(const Config &cfg, Pool &pool, const Window &window, Carrier &carrier)
    : cfg_(cfg), pool_(pool), window_(window), carrier_(carrier), console_(cfg.console)
{
	echo_[int(Node::anon)] = cfg.echo_anon;
	echo_[int(Node::msg)] = cfg.echo_msg;
}

Responder Companion::take(Node n, const uint8_t bytes[8], Descriptor *out)
{
	Descriptor probe{};
	std::memcpy(probe.bytes, bytes, 8);
	Pool::Sent sent;
	if (!probe.is_param())
		sent = pool_.check_sent(n, probe);
	// The record stays the carrier's until the next one (the echo's).
	const Descriptor &rec = carrier_.record(n, true, bytes, sent.flushed);
	if (responder_)
		*out = rec;

	if (n == Node::anon && console_ && probe.port() == 2 && !probe.is_param() &&
	    !rec.payload.empty())
		console_payload(rec.payload.data(), rec.payload.size());

	bool keep = echo_[int(n)];
	if (sent.held) {
		if (keep) // echoed back: the program receives it and returns it
			pool_.queue_to_program(sent.start);
		else
			pool_.release(sent.start, "companion core");
	}
	// Comes last because the echo is recorded too and replaces what rec refers to.
	if (keep)
		echo(n, probe);
	return responder_;
}

void Companion::echo(Node n, const Descriptor &d)
{
	uint8_t back[8];
	std::memcpy(back, d.bytes, 8);
	int kind = d.is_param() ? 1 : 0;
	// Echoes are counted only while a target is set. With a target of 2, the first echo makes the
	// count 1 and passes, the second matches and is altered, and the third makes it 3 and passes.
	if (corrupt_nth_[kind] && ++echoed_[kind] == corrupt_nth_[kind]) {
		if (kind) {
			put_le32(back + 4, le32(back + 4) + 1);
		} else if (uint8_t *p = window_.pool_at(d.pos()); p && d.len()) {
			p[0] = uint8_t(~p[0]);
		}
	}
	send_descriptor(n, back);
}

void Companion::console_payload(const uint8_t *p, size_t len)
{
	const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(p, 0, len));
	if (nul)
		len = size_t(nul - p);
	console_partial_.append(reinterpret_cast<const char *>(p), len);
	// Each message is shown as it comes; a line may end with its message.
	size_t start = 0, nl;
	// "ab\ncd" gives the lines "ab" and "cd"; "ab\n" gives only "ab". Nothing is carried over to
	// the next message.
	while ((nl = console_partial_.find('\n', start)) != std::string::npos) {
		console_line(console_partial_.substr(start, nl - start));
		start = nl + 1;
	}
	console_partial_.erase(0, start);
	if (!console_partial_.empty()) {
		console_line(console_partial_);
		console_partial_.clear();
	}
}

void Companion::console_line(std::string line)
{
	if (sink_)
		sink_(line);
	if (console_lines_.size() < cfg_.record_limit)
		console_lines_.push_back(std::move(line));
}

int Companion::send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len,
                           uint16_t reserved)
{
	if (len > len_max)
		return -1;
	int pos = pool_.alloc(len, false);
	if (pos < 0)
		return -1;
	uint8_t *p = window_.pool_at(uint32_t(pos));
	if (p && len && payload)
		std::memcpy(p, payload, len);
	uint8_t b[8] = {port, uint8_t(msg_id & 0x7f), uint8_t(reserved), uint8_t(reserved >> 8)};
	// Position in the low 20 bits, length in the top 12: position 0x1000 with length 16 gives
	// 0x01001000.
	put_le32(b + 4, uint32_t(pos) | len << 20);
	pool_.queue_to_program(uint32_t(pos));
	send_descriptor(n, b);
	return pos;
}

void Companion::send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param)
{
	uint8_t b[8] = {port, uint8_t(0x80 | (msg_id & 0x7f)), 0, 0};
	put_le32(b + 4, param);
	send_descriptor(n, b);
}

void Companion::send_descriptor(Node n, const uint8_t bytes[8])
{
	carrier_.record(n, false, bytes, true);
	carrier_.deliver(n, bytes, 8, true);
}

void Companion::send_raw(Node n, const void *bytes, size_t len)
{
	carrier_.deliver(n, bytes, len, false);
}

void Companion::corrupt_echo(bool param, int nth)
{
	// Restarting the count makes nth relative to this call.
	corrupt_nth_[param ? 1 : 0] = nth;
	echoed_[param ? 1 : 0] = 0;
}

void Companion::write_log(const std::string &text)
{
	uint8_t *p = window_.at(cfg_.log_addr);
	if (!p)
		return;
	// Longer text is cut so that the terminating zero still fits.
	size_t n = std::min(text.size(), log_buffer_size - 1);
	std::memcpy(p, text.data(), n);
	p[n] = 0;
}

} // namespace ipcmsim
