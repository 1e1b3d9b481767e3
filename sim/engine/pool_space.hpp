// SPDX-License-Identifier: MIT
//
// The pool's space: which units of the pool are free (FreeRuns), where each
// taken buffer starts and how many units it covers, and whether the pool is
// exhausted on purpose. It lives in the engine's own memory and nowhere
// else: a program under the runner takes buffers from a lease the engine
// hands it (Pool::lease), never from the space, so that nothing a program
// can write decides an allocation or a release. No lock of its own: the
// engine's.
#ifndef IPCM_SIM_ENGINE_POOL_SPACE_HPP
#define IPCM_SIM_ENGINE_POOL_SPACE_HPP

#include <cstddef>
#include <cstdint>

#include "engine/free_runs.hpp"

namespace ipcmsim
{

// Bytes at the pool's end that no buffer covers but a cache request may.
constexpr uint32_t pool_tail = 16;

class PoolSpace
{
public:
	// An empty space: every take fails until create().
	constexpr PoolSpace() = default;
	~PoolSpace() { close(); }
	PoolSpace(const PoolSpace &) = delete;
	PoolSpace &operator=(const PoolSpace &) = delete;

	// A new space, all free: `units` units of `unit` bytes; buffers cover
	// at most `limit` bytes. False when the memory could not be had.
	bool create(uint32_t unit, uint32_t units, uint32_t limit);
	void close();

	bool ok() const { return mem_ != nullptr; }
	uint32_t unit() const { return unit_; }
	uint32_t units() const { return units_; }
	// Bytes buffers may cover, from position 0.
	uint32_t limit() const { return limit_; }
	// The units a buffer of `size` bytes covers (a size of 0 covers one).
	uint64_t units_for(uint32_t size) const
	{
		return unit_ ? (uint64_t(size ? size : 1) + unit_ - 1) / unit_ : 0;
	}

	// The first unit of a new buffer of `count` units, at the lowest place
	// it fits, or -1 (no room, or the pool exhausted on purpose).
	int64_t take(uint32_t count);
	// Gives back the buffer that starts at unit u: the units it covered,
	// or 0 when no taken buffer starts there.
	uint32_t give(uint32_t u);
	// Units no buffer covers.
	uint32_t free_units() const { return free_; }
	void exhaust(bool on) { exhausted_ = on; }
	bool exhausted() const { return exhausted_; }
	// The allocator, for the benchmark and the tests of its two ways.
	const FreeRuns &runs() const { return runs_; }

private:
	void *mem_ = nullptr;
	uint32_t *start_ = nullptr; // by unit: units of the buffer starting there, or 0
	FreeRuns runs_;
	size_t bytes_ = 0;
	uint32_t unit_ = 0, units_ = 0, limit_ = 0, free_ = 0;
	bool exhausted_ = false;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_POOL_SPACE_HPP
