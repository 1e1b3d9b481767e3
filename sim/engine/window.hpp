// SPDX-License-Identifier: MIT
//
// The physical memory the simulator stands in for: one sparse memory file
// covering every address of the layout (the companion core's window, the
// pool, the log buffer), served to the program as /dev/mem, and the
// simulator's own mappings of it; or, where a kernel serves the program's
// nodes (Config::memory_device), the real memory of that layout through
// /dev/mem. Fixed after construction: no lock.
#ifndef IPCM_SIM_ENGINE_WINDOW_HPP
#define IPCM_SIM_ENGINE_WINDOW_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim
{

// Size of the companion core's log buffer at the configured log address.
constexpr size_t log_buffer_size = 4096;

class Window
{
public:
	explicit Window(const Config &cfg);
	~Window();
	Window(const Window &) = delete;
	Window &operator=(const Window &) = delete;

	int memfd() const { return memfd_; }
	// The simulator's view of a physical address, or null outside the layout.
	uint8_t *at(uint32_t paddr) const;
	// The same at a pool position.
	uint8_t *pool_at(uint32_t pos) const;

private:
	struct Region {
		uint64_t start, len;
		uint8_t *p;
	};
	const Config &cfg_;
	int memfd_ = -1;
	std::vector<Region> regions_;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_WINDOW_HPP
