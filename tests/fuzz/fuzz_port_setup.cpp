// SPDX-License-Identifier: MIT
//
// Fuzz target: the port core's set-up with a window, a pool and a pos_offset
// that the driver reports from the input, then address translation,
// ipcm_get_msg_data, ipcm_pos_to_addr, pool buffers and packing at
// positions and lengths from the input. Nothing outside the mapping may be
// handed out, a refused set-up leaves nothing open or mapped, and a packing
// either fits the pool or leaves its descriptor untouched.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_input.hpp"
#include "ipcm.h"
#include "ipcmsim/simulator.hpp"

using fuzz::check;

namespace
{

// Window sizes stay below 64 MiB so that the memory file stays small to map.
uint32_t small(uint32_t v)
{
	return v & 0x3ffffffu;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	return fuzz::log_everything_quietly();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	ipcmsim::Config cfg;
	cfg.rtos_addr = in.u32();
	cfg.rtos_size = small(in.u32());
	// The pool near the window, most often inside it.
	cfg.pool_addr = cfg.rtos_addr + (in.u32() % (cfg.rtos_size + 0x2000u));
	cfg.pool_size = small(in.u32()) % (cfg.rtos_size + 0x2000u);
	cfg.pos_offset = in.u8() & 1 ? in.u32() : in.u16();
	cfg.with_console(false);
	ipcmsim::Simulator sim(cfg);

	const int fd = ipcm_port_common_init();
	if (fd < 0) {
		check(sim.open_count(ipcmsim::Node::core) == 0, "core node left open");
		check(ipcm_get_user_addr(cfg.rtos_addr) == nullptr, "address without a mapping");
		check(ipcm_pos_to_addr(0) == nullptr, "position without a mapping");
		ipcm_port_common_uninit();
		return 0;
	}
	// A set-up only succeeds on a layout that holds together.
	check(cfg.pool_addr >= cfg.rtos_addr && uint64_t(cfg.pool_addr) + cfg.pool_size <=
	                                            uint64_t(cfg.rtos_addr) + cfg.rtos_size,
	      "pool outside the window accepted", cfg.pool_addr, cfg.pool_size);
	check(cfg.pos_offset < cfg.pool_size, "pos_offset outside the pool accepted",
	      cfg.pos_offset);

	const uintptr_t base = reinterpret_cast<uintptr_t>(ipcm_get_user_addr(cfg.rtos_addr));
	check(base != 0, "window base");
	const uintptr_t pool_lo = base + (cfg.pool_addr - cfg.rtos_addr);
	const uintptr_t pool_hi = pool_lo + cfg.pool_size;
	const uintptr_t pos0 = pool_lo + cfg.pos_offset;
	(void)ipcm_pool_tail_16();
	(void)ipcm_pool_tail_12();
	(void)ipcm_pool_tail_8();

	for (int i = 0; i < 8 && !in.empty(); i++) {
		const uint32_t v = in.u32();
		switch (in.u8() % 4) {
		case 0: { // a physical address
			const uintptr_t u = reinterpret_cast<uintptr_t>(ipcm_get_user_addr(v));
			check(u == 0 || (u >= base && u < base + cfg.rtos_size), "address outside",
			      v);
			break;
		}
		case 1: { // a position, directly and through a descriptor
			const uint32_t pos = v & 0xfffffu;
			MsgData msg;
			std::memcpy(&msg, &v, 4);
			msg.pos = pos;
			const uintptr_t a = reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(pos));
			const uintptr_t b = reinterpret_cast<uintptr_t>(ipcm_get_msg_data(&msg));
			check(a == b, "two translations of one position", a, b);
			check(a == 0 || (a >= pool_lo && a <= pool_hi), "position outside the pool",
			      pos);
			if (a != 0 && a < pool_hi)
				(void)*reinterpret_cast<volatile uint8_t *>(a);
			break;
		}
		case 2: { // packing at an offset from position 0
			const int len = int(in.u16() % 4200u) - 50;
			uintptr_t at = pos0 + uintptr_t(int32_t(v));
			if (in.u8() & 1)
				at = pos0 + (v % (cfg.pool_size + 64u)); // mostly near the pool
			MsgData msg;
			std::memset(&msg, 0xa5, sizeof(msg));
			const MsgData before = msg;
			const int r = ipcm_data_packed(reinterpret_cast<void *>(at), len, &msg);
			if (r == 0) {
				check(at >= pos0 && len >= 0 && at + uintptr_t(len) <= pool_hi,
				      "packed a payload outside the pool", at - pos0,
				      uint32_t(len));
				check(msg.pos == at - pos0 && msg.len == uint32_t(len),
				      "packed fields");
			} else {
				check(std::memcmp(&msg, &before, sizeof(msg)) == 0,
				      "refused, yet changed");
			}
			break;
		}
		default: { // a pool buffer
			void *buf = ipcm_get_buff(int(v % 5000u));
			const uintptr_t a = reinterpret_cast<uintptr_t>(buf);
			check(buf == nullptr || (a >= pos0 && a + v % 5000u <= pool_hi),
			      "buffer outside the pool", a, v % 5000u);
			if (buf)
				check(ipcm_release_buff(buf) == 0, "buffer release");
			break;
		}
		}
	}
	ipcm_port_common_uninit();
	check(sim.open_count(ipcmsim::Node::core) == 0 && sim.open_count(ipcmsim::Node::mem) == 0,
	      "a node is left open");
	check(sim.accounts().held.empty(), "a buffer is still held");
	return 0;
}
