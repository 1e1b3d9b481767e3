// SPDX-License-Identifier: MIT
#include "engine/window.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ipcmsim
{

namespace
{

// Backs the configured physical addresses with one memory file, in which an address is its own
// file offset. The constructor rounds the layout's ranges to whole pages, joins those that meet
// and maps what results; at() then searches these regions, and pool_at() turns a pool position
// into an address for it. Pointers handed out are valid until the Window is destroyed.
uint64_t page_down(uint64_t v)
{
	return v & ~uint64_t(4095);
}
// A multiple of 4096 stays as it is: 4096 gives 4096, 4097 gives 8192.
uint64_t page_up(uint64_t v)
{
	return (v + 4095) & ~uint64_t(4095);
}

} // namespace

Window::Window(const Config &cfg) : cfg_(cfg)
{
	// The memory file covers every physical address the layout names; it
	// stays sparse, so a window high up costs nothing.
	struct Span {
		uint64_t b, e;
	};
	std::vector<Span> spans;
	auto add = [&](uint64_t addr, uint64_t len) {
		if (len)
			spans.push_back({page_down(addr), page_up(addr + len)});
	};
	add(cfg.rtos_addr, cfg.rtos_size);
	add(cfg.pool_addr, cfg.pool_size);
	add(cfg.log_addr, log_buffer_size);
	uint64_t end = 4096;
	for (auto &s : spans)
		end = std::max(end, s.e);

	const bool device = !cfg.memory_device.empty();
	if (device) {
		// Real memory, mapped as the program maps it: a second mapping
		// of another memory type would be refused (x86 PAT).
		memfd_ = ::open(cfg.memory_device.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
		if (memfd_ < 0) {
			std::fprintf(stderr, "ipcm_sim: cannot open %s: %s\n",
			             cfg.memory_device.c_str(), std::strerror(errno));
			std::abort();
		}
	} else {
		memfd_ = memfd_create("ipcm_sim_mem", MFD_CLOEXEC);
		if (memfd_ < 0 || ftruncate(memfd_, off_t(end)) != 0) {
			std::fprintf(stderr, "ipcm_sim: cannot create the memory file: %s\n",
			             std::strerror(errno));
			std::abort();
		}
	}
	std::sort(spans.begin(), spans.end(),
	          [](const Span &a, const Span &b) { return a.b < b.b; });
	std::vector<Span> merged;
	for (auto &s : spans) {
		if (!merged.empty() && s.b <= merged.back().e)
			merged.back().e = std::max(merged.back().e, s.e);
		else
			merged.push_back(s);
	}
	for (auto &s : merged) {
		void *p = mmap(nullptr, size_t(s.e - s.b), PROT_READ | PROT_WRITE, MAP_SHARED,
		               memfd_, off_t(s.b));
		if (p == MAP_FAILED) {
			std::fprintf(stderr,
			             "ipcm_sim: cannot map 0x%" PRIx64 "+0x%" PRIx64 ": %s\n", s.b,
			             s.e - s.b, std::strerror(errno));
			continue;
		}
		// Memory that another run left written starts as the memory
		// file does: zero.
		if (device)
			std::memset(p, 0, size_t(s.e - s.b));
		regions_.push_back({s.b, s.e - s.b, static_cast<uint8_t *>(p)});
	}
}

Window::~Window()
{
	for (auto &r : regions_)
		munmap(r.p, size_t(r.len));
	if (memfd_ >= 0)
		::close(memfd_);
}

uint8_t *Window::at(uint32_t paddr) const
{
	for (auto &r : regions_)
		if (paddr >= r.start && paddr < r.start + r.len)
			return r.p + (paddr - r.start);
	return nullptr;
}

uint8_t *Window::pool_at(uint32_t pos) const
{
	// Summed in 64 bits, so a position past the 32-bit address space yields null rather than
	// wrapping to a low address.
	uint64_t pa = uint64_t(cfg_.pool_addr) + cfg_.pos_offset + pos;
	if (pa > UINT32_MAX)
		return nullptr;
	return at(uint32_t(pa));
}

} // namespace ipcmsim
