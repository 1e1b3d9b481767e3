// SPDX-License-Identifier: MIT
//
// The pool's free space in units (of the buffer alignment): which units are
// taken, and the first run of free units long enough for a new buffer, in
// O(log n) (a segment tree of the longest free run in each range). No lock
// of its own: the pool's.
#ifndef IPCM_SIM_ENGINE_FREE_RUNS_HPP
#define IPCM_SIM_ENGINE_FREE_RUNS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipcmsim
{

class FreeRuns
{
public:
	explicit FreeRuns(uint32_t units);

	// The first unit of the lowest run of `count` free units, or -1.
	int64_t first_fit(uint32_t count) const;
	// Units [first, first + count) become taken (or free again).
	void take(uint32_t first, uint32_t count)
	{
		assign(1, 0, size_, first, first + count, true);
	}
	void give(uint32_t first, uint32_t count)
	{
		assign(1, 0, size_, first, first + count, false);
	}

private:
	struct Node {
		uint32_t pre, suf, best; // free runs: at the start, at the end, longest
	};
	void assign(size_t i, uint32_t lo, uint32_t hi, uint32_t b, uint32_t e, bool taken);
	void set_all(size_t i, uint32_t lo, uint32_t hi, bool taken);
	void pull(size_t i, uint32_t lo, uint32_t hi);
	void push(size_t i, uint32_t lo, uint32_t hi);

	uint32_t units_, size_; // size_: units_ rounded up to a power of two
	std::vector<Node> tree_;
	std::vector<int8_t> pending_; // -1 none, 0 all free, 1 all taken
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_FREE_RUNS_HPP
