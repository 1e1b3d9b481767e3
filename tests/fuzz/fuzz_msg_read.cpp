// SPDX-License-Identifier: MIT
//
// Fuzz target: the message channel's readers. The companion core queues
// what the input says; the program takes it with ipcm_msg_read_data (with
// maxima from the input) and ipcm_msg_read_msg. A model of the piecewise
// reader predicts every result and slot; every piece handed out is read
// byte by byte and must lie in the pool; after the channel's uninit every
// buffer must be back in the pool exactly once and the node closed. The port
// core stays up from one input to the next.
#include <cstdint>
#include <cstring>
#include <deque>

#include <poll.h>

#include "fuzz_companion.hpp"
#include "fuzz_input.hpp"
#include "ipcm.h"
#include "ipcmsim/simulator.hpp"

namespace
{

using fuzz::check;
using fuzz::Sent;

constexpr int kMaxOps = 64;

// The reader as the library's documentation gives it.
struct Model {
	uint32_t remain = 0;
	uint32_t cur_pos = 0;
};

uint32_t pick_max(fuzz::Input &in)
{
	switch (in.u8() % 4) {
	case 0:
		return in.u8();
	case 1:
		return in.u16() % 5000u;
	case 2:
		return in.u32();
	default:
		return 4095;
	}
}

ipcmsim::Simulator *sim;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (fuzz::log_everything_quietly() != 0)
		return 1;
	sim = fuzz::simulator_with_port_core();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	const ipcmsim::Config &cfg = sim->config();
	sim->reset_records();
	check(ipcm_msg_init() >= 0, "msg init");
	const uintptr_t pos0 = reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(0));
	const uintptr_t pool_lo = pos0 - cfg.pos_offset, pool_hi = pool_lo + cfg.pool_size;
	auto in_pool = [&](uint32_t pos, uint32_t len) {
		return uint64_t(cfg.pos_offset) + pos + len <= cfg.pool_size;
	};
	auto read_piece = [&](uintptr_t addr, uint32_t len) {
		check(addr >= pool_lo && addr + len <= pool_hi, "piece outside the pool", addr,
		      len);
		return fuzz::sum_bytes(addr, len);
	};

	std::deque<Sent> queued;
	Model m;
	int shorts_left = 1 << 20;
	for (int op = 0; op < kMaxOps && !in.empty(); op++) {
		const uint8_t what = in.u8() % 3;
		if (what == 0) {
			Sent s;
			if (fuzz::send_one(*sim, ipcmsim::Node::msg, in, &shorts_left, &s))
				queued.push_back(s);
			continue;
		}
		if (what == 1) {
			const uint32_t max = pick_max(in);
			if (m.remain == 0 && queued.empty())
				continue; // the read would wait
			uintptr_t slot = 0x5a5a5a5au;
			const int r = ipcm_msg_read_data(&slot, max);
			if (m.remain != 0) {
				const uint32_t piece = m.remain <= max ? m.remain : max;
				check(r == int(piece), "piece length", uint32_t(r), piece);
				check(slot == pos0 + m.cur_pos, "piece address", slot, m.cur_pos);
				read_piece(slot, piece);
				m.remain -= piece;
				m.cur_pos += piece;
				continue;
			}
			const Sent s = queued.front();
			queued.pop_front();
			if (s.kind == Sent::short_packet) {
				check(r == -5 && slot == 0x5a5a5a5au, "short read", uint32_t(r),
				      s.len);
				continue;
			}
			const uint32_t word = fuzz::word_of(s.bytes);
			if (s.bytes[1] & 0x80) {
				check(r == 4 && slot == word, "param", uint32_t(r), slot);
				continue;
			}
			const uint32_t pos = word & 0xfffffu, len = word >> 20;
			if (!in_pool(pos, len)) {
				check(r == -22 && slot == 0x5a5a5a5au, "refused payload",
				      uint32_t(r), pos);
				continue;
			}
			const uint32_t piece = len <= max ? len : max;
			check(r == int(piece), "first piece length", uint32_t(r), piece);
			check(slot == pos0 + pos, "first piece address", slot, pos);
			const unsigned sum = read_piece(slot, piece);
			if (s.kind == Sent::buffer) {
				const uint32_t want = fuzz::payload_sum(s.seed, piece);
				check(sum == want, "payload", sum, want);
			}
			m.remain = len - piece;
			m.cur_pos = pos + piece;
			continue;
		}
		// A whole descriptor, taken past the reader; its buffer is ours.
		if (queued.empty())
			continue;
		const Sent s = queued.front();
		queued.pop_front();
		MsgData msg;
		std::memset(&msg, 0, sizeof(msg));
		const int r = ipcm_msg_read_msg(&msg);
		if (s.kind == Sent::short_packet) {
			check(r == int(s.len), "short descriptor read", uint32_t(r), s.len);
			continue;
		}
		check(r == 8 && std::memcmp(&msg, s.bytes, 8) == 0, "descriptor", uint32_t(r));
		if (s.kind == Sent::buffer)
			ipcm_release_buff_by_pos(int(msg.pos));
	}

	// What is still queued is taken and its buffers returned by the uninit.
	ipcm_msg_uninit();
	fuzz::check_accounts(*sim, {ipcmsim::Node::msg});
	return 0;
}
