// SPDX-License-Identifier: MIT
//
// The companion core as the fuzz targets of the receive paths play it: the
// descriptors it sends on a node, chosen by the fuzzer's bytes, and what the
// library must make of each; and the pool's accounts afterwards.
#ifndef IPCM_FUZZ_COMPANION_HPP
#define IPCM_FUZZ_COMPANION_HPP

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "ipcm.h"
#include "ipcmsim/simulator.hpp"

namespace fuzz
{

// The layout the receive targets run in: a pool of 64 KiB, so that made-up
// positions fall inside it and beyond it.
inline ipcmsim::Config layout()
{
	return ipcmsim::Config().pool(0x9F200000u, 0x10000u).with_console(false);
}

// The simulator of a target that keeps the port core up from one input to
// the next, in that layout, with the port core set up.
inline ipcmsim::Simulator *simulator_with_port_core()
{
	auto *sim = new ipcmsim::Simulator(layout());
	check(ipcm_port_common_init() >= 0, "port core set-up");
	return sim;
}

// First pool position the simulator never hands out: descriptors the
// companion core makes up point at or above it, so that they never name a
// buffer that is really held.
inline uint32_t made_up_pos_min(const ipcmsim::Config &cfg)
{
	return cfg.pool_size - cfg.pos_offset - 16;
}

// What arrives on the node, in order.
struct Sent {
	enum Kind : uint8_t { buffer, param, raw, short_packet } kind;
	uint8_t bytes[8]; // the descriptor as sent (short: its first bytes)
	uint32_t len;     // short: packet length
	uint8_t seed;     // buffer: payload byte i is seed + i
};

inline uint8_t payload_byte(uint8_t seed, uint32_t i)
{
	return uint8_t(seed + i);
}

// The payload of a buffer message with that seed.
FUZZ_NO_COVERAGE inline void fill_payload(std::vector<uint8_t> &payload, uint8_t seed)
{
	uint8_t *p = payload.data();
	const uint32_t n = uint32_t(payload.size());
	for (uint32_t i = 0; i < n; i++)
		p[i] = payload_byte(seed, i);
}

// The sum of the first n bytes of that payload.
FUZZ_NO_COVERAGE inline uint32_t payload_sum(uint8_t seed, uint32_t n)
{
	uint32_t sum = 0;
	for (uint32_t i = 0; i < n; i++)
		sum += payload_byte(seed, i);
	return sum;
}

// Sends one descriptor chosen by the input and returns what was sent; false
// when nothing was (no pool buffer left, or the short packets used up).
inline bool send_one(ipcmsim::Simulator &sim, ipcmsim::Node node, Input &in, int *shorts_left,
                     Sent *out)
{
	const ipcmsim::Config &cfg = sim.config();
	Sent s{};
	const uint8_t kind = in.u8() % 4;
	const uint8_t port = in.u8();
	const uint8_t msg_id = in.u8() & 0x7f;
	if (kind == 0) {
		s.kind = Sent::buffer;
		const uint32_t len = in.u16() % 4096u;
		s.seed = in.u8();
		std::vector<uint8_t> payload(len);
		fill_payload(payload, s.seed);
		const int pos = sim.send_buffer(node, port, msg_id, payload.data(), len);
		if (pos < 0)
			return false;
		const uint32_t word = uint32_t(pos) | len << 20;
		s.bytes[0] = port;
		s.bytes[1] = msg_id;
		std::memcpy(s.bytes + 4, &word, 4);
	} else if (kind == 1) {
		s.kind = Sent::param;
		const uint32_t param = in.u32();
		sim.send_param(node, port, msg_id, param);
		s.bytes[0] = port;
		s.bytes[1] = uint8_t(0x80 | msg_id);
		std::memcpy(s.bytes + 4, &param, 4);
	} else if (kind == 2) {
		s.kind = Sent::raw;
		in.bytes(s.bytes, 8);
		if (!(s.bytes[1] & 0x80)) {
			uint32_t word;
			std::memcpy(&word, s.bytes + 4, 4);
			const uint32_t lo = made_up_pos_min(cfg);
			const uint32_t pos = lo + (word & 0xfffffu) % ((1u << 20) - lo);
			word = (word & 0xfff00000u) | pos;
			std::memcpy(s.bytes + 4, &word, 4);
		}
		sim.send_descriptor(node, s.bytes);
	} else {
		if (*shorts_left == 0)
			return false;
		--*shorts_left;
		s.kind = Sent::short_packet;
		s.len = port % 8u;
		in.bytes(s.bytes, s.len);
		sim.send_raw(node, s.bytes, s.len);
	}
	*out = s;
	return true;
}

inline uint32_t word_of(const uint8_t bytes[8])
{
	uint32_t w;
	std::memcpy(&w, bytes + 4, 4);
	return w;
}

// Once everything sent has been taken: every buffer the companion core sent
// has been returned exactly once, nothing else was returned but made-up
// positions, and the nodes named are not open.
inline void check_accounts(const ipcmsim::Simulator &sim,
                           std::initializer_list<ipcmsim::Node> closed)
{
	const ipcmsim::Accounts a = sim.accounts();
	if (!a.held.empty())
		fail("a buffer is still held", a.held[0].pos, a.held[0].by_program);
	const uint32_t lo = made_up_pos_min(sim.config());
	for (const std::string &v : a.violations) {
		unsigned pos = 0;
		if (std::sscanf(v.c_str(), "foreign release: pos 0x%x", &pos) == 1 && pos >= lo)
			continue;
		std::fprintf(stderr, "%s\n", v.c_str());
		fail("pool violation");
	}
	for (ipcmsim::Node n : closed)
		check(sim.open_count(n) == 0, "a node is left open", unsigned(n));
}

} // namespace fuzz

#endif // IPCM_FUZZ_COMPANION_HPP
