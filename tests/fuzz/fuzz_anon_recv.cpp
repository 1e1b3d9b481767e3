// SPDX-License-Identifier: MIT
//
// Fuzz target: the anonymous channel's receive thread, fed by a companion
// core that sends whatever the input says (buffer and parameter messages,
// made-up descriptors, short packets). The handler checks each message
// against what was sent, in order, and reads every payload byte; once the
// input's last message has arrived every buffer must be back in the pool.
// The channel stays open from one input to the next, as in a long run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_companion.hpp"
#include "fuzz_input.hpp"
#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "thread_annotations.hpp"

namespace
{

using fuzz::check;
using fuzz::Sent;

constexpr int kMaxMessages = 48;
constexpr int kMaxShort = 3; // more would make the receive thread pause
constexpr uint32_t kSentinel = 0x5e47e1u;

// One message as the handler saw it.
struct Seen {
	uint8_t port_id, msg_id, data_type;
	uintptr_t data;
	uint32_t len;
	uint32_t sum; // of the payload bytes
};

struct State {
	ipcm_sync::Mutex mu;
	ipcm_sync::CondVar cv;
	std::vector<Seen> seen IPCM_GUARDED_BY(mu);
	bool done IPCM_GUARDED_BY(mu) = false;
	uintptr_t pool_lo = 0, pool_hi = 0; // the pool as the library maps it
};

State state;
ipcmsim::Simulator *sim;

bool accepted(const uint8_t bytes[8], const ipcmsim::Config &cfg)
{
	if (bytes[0] < 2 || bytes[0] == 255)
		return false;
	if (bytes[1] & 0x80)
		return true;
	const uint32_t word = fuzz::word_of(bytes);
	return uint64_t(cfg.pos_offset) + (word & 0xfffffu) + (word >> 20) <= cfg.pool_size;
}

int handler(uintptr_t user_data, const AnonMsg *msg)
{
	check(user_data == kSentinel, "user data changed", user_data);
	Seen s{msg->port_id, msg->msg_id, msg->data_type, msg->data, msg->len, 0};
	if (msg->data_type == 0) {
		check(msg->data >= state.pool_lo && msg->data + msg->len <= state.pool_hi,
		      "payload outside the pool", msg->data, msg->len);
		s.sum = fuzz::sum_bytes(msg->data, msg->len);
	}
	ipcm_sync::Lock l(state.mu);
	state.seen.push_back(s);
	if (s.data_type == 1 && s.port_id == 254 && s.msg_id == 127 && s.data == kSentinel)
		state.done = true;
	state.cv.notify_all();
	return 0;
}

// The handler saw exactly what was sent and accepted, in order.
void check_seen(const std::vector<Sent> &expect) IPCM_REQUIRES(state.mu)
{
	check(state.seen.size() == expect.size(), "messages lost or made up", state.seen.size(),
	      expect.size());
	for (size_t i = 0; i < expect.size(); i++) {
		const Seen &s = state.seen[i];
		const uint8_t *b = expect[i].bytes;
		const uint32_t word = fuzz::word_of(b);
		check(s.port_id == b[0], "port", s.port_id, b[0]);
		check(s.msg_id == (b[1] & 0x7f), "msg_id", s.msg_id, b[1]);
		check(s.data_type == (b[1] >> 7), "data_type", s.data_type, b[1]);
		if (s.data_type == 1) {
			check(s.data == word && s.len == 4, "param", s.data, word);
			continue;
		}
		check(s.len == word >> 20, "len", s.len, word);
		check(s.data == reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(word & 0xfffffu)),
		      "payload address", s.data, word);
		if (expect[i].kind == Sent::buffer) {
			const uint32_t want = fuzz::payload_sum(expect[i].seed, s.len);
			check(s.sum == want, "payload", s.sum, want);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (fuzz::log_everything_quietly() != 0)
		return 1;
	sim = fuzz::simulator_with_port_core();
	const ipcmsim::Config &cfg = sim->config();
	state.pool_lo = reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(0)) - cfg.pos_offset;
	state.pool_hi = state.pool_lo + cfg.pool_size;
	ipcm_anon_register_handle(handler, kSentinel);
	check(ipcm_anon_init() == 0, "anon init");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const ipcmsim::Config &cfg = sim->config();
	sim->reset_records();
	{
		ipcm_sync::Lock l(state.mu);
		state.seen.clear();
		state.done = false;
	}

	std::vector<Sent> expect;
	int shorts_left = kMaxShort;
	for (int i = 0; i < kMaxMessages && !in.empty(); i++) {
		Sent s;
		if (fuzz::send_one(*sim, ipcmsim::Node::anon, in, &shorts_left, &s) &&
		    s.kind != Sent::short_packet && accepted(s.bytes, cfg))
			expect.push_back(s);
	}
	Sent last{};
	last.kind = Sent::param;
	last.bytes[0] = 254;
	last.bytes[1] = 0x80 | 127;
	std::memcpy(last.bytes + 4, &kSentinel, 4);
	expect.push_back(last);
	sim->send_param(ipcmsim::Node::anon, 254, 127, kSentinel);
	{
		ipcm_sync::Lock l(state.mu);
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!state.done && std::chrono::steady_clock::now() < give_up)
			state.cv.wait_until(l, give_up);
		check(state.done, "a descriptor was lost", state.seen.size());
		check_seen(expect);
	}
	fuzz::check_accounts(*sim, {});
	return 0;
}
