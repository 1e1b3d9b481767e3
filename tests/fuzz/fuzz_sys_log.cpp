// SPDX-License-Identifier: MIT
//
// Fuzz target: the system channel's log-buffer address. The driver reports
// a window and a log-buffer address from the input; the address handed out
// must be null or lie inside the mapped window, at the place the physical
// address names, and must be readable.
#include <cstdint>
#include <cstdio>

#include "fuzz_input.hpp"
#include "ipcm.h"
#include "ipcmsim/simulator.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	return fuzz::log_everything_quietly();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	// A page-aligned window of up to 16 MiB, the pool its first 64 KiB.
	const uint32_t rtos_addr = in.u32() & ~0xfffu;
	const uint32_t rtos_size = 0x10000u + (in.u32() & 0xfff000u);
	if (uint64_t(rtos_addr) + rtos_size > UINT32_MAX + uint64_t(1))
		return 0;
	const uint32_t log_addr = in.u32();
	ipcmsim::Config cfg;
	cfg.window(rtos_addr, rtos_size).pool(rtos_addr, 0x10000u).offset(0).log_buffer(log_addr);
	ipcmsim::Simulator sim(cfg);
	check(ipcm_port_common_init() >= 0, "port core set-up");
	check(ipcm_sys_init() == 0, "sys init");
	uint8_t *base = static_cast<uint8_t *>(ipcm_get_user_addr(rtos_addr));
	check(base != nullptr, "window base");

	void *slot = reinterpret_cast<void *>(uintptr_t(0x5a5a5a5au));
	check(ipcm_msg_sys_get_log(&slot) == 0, "log request");
	const uint64_t off = uint64_t(log_addr) - rtos_addr;
	if (log_addr < rtos_addr || off >= rtos_size) {
		check(slot == nullptr, "log buffer outside the window handed out", log_addr);
	} else {
		check(slot == base + off, "log buffer address", uintptr_t(slot), log_addr);
		(void)*static_cast<volatile uint8_t *>(slot);
	}
	// Any other physical address translates the same way.
	for (int i = 0; i < 4 && !in.empty(); i++) {
		const uint32_t p = in.u32();
		uint8_t *u = static_cast<uint8_t *>(ipcm_anon_get_user_addr(p));
		if (p < rtos_addr || uint64_t(p) - rtos_addr >= rtos_size)
			check(u == nullptr, "address outside the window handed out", p);
		else
			check(u == base + (p - rtos_addr), "translated address", uintptr_t(u), p);
	}
	ipcm_sys_uninit();
	ipcm_port_common_uninit();
	check(sim.open_count(ipcmsim::Node::sys) == 0 && sim.open_count(ipcmsim::Node::core) == 0,
	      "a node is left open");
	return 0;
}
