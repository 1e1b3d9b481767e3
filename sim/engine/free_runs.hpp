// SPDX-License-Identifier: MIT
//
// The pool's free space in units (of the buffer alignment): which units are
// taken, and the first run of free units long enough for a new buffer. The
// free runs are kept in order; while they are few (the common case: few
// buffers held) the first fit is a walk over them, and once they are many
// a segment tree of the longest free run in each range finds it in
// O(log n). The tree is built when the runs grow many and dropped when
// they are few again. No lock of its own: the pool's.
#ifndef IPCM_SIM_ENGINE_FREE_RUNS_HPP
#define IPCM_SIM_ENGINE_FREE_RUNS_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ipcmsim
{

class FreeRuns
{
public:
	explicit FreeRuns(uint32_t units);

	// The first unit of the lowest run of `count` free units, or -1.
	int64_t first_fit(uint32_t count) const;
	// Units [first, first + count), all free, become taken.
	void take(uint32_t first, uint32_t count);
	// Units [first, first + count), all taken, become free.
	void give(uint32_t first, uint32_t count);
	// Whether the segment tree answers first_fit now (for the benchmark
	// and the tests of both ways).
	bool tree_active() const { return tree_on_; }
	size_t run_count() const { return runs_.size(); }

	// The tree is built above `tree_on` free runs and dropped below
	// `tree_off`.
	static constexpr size_t tree_on = 32, tree_off = 8;

private:
	struct Node {
		uint32_t pre, suf, best; // free runs: at the start, at the end, longest
	};
	void tree_assign(uint32_t b, uint32_t e, bool taken)
	{
		if (tree_on_)
			assign(1, 0, size_, b, e, taken);
	}
	void build_tree();
	int64_t tree_first_fit(uint32_t count) const;
	void assign(size_t i, uint32_t lo, uint32_t hi, uint32_t b, uint32_t e, bool taken);
	void set_all(size_t i, uint32_t lo, uint32_t hi, bool taken);
	void pull(size_t i, uint32_t lo, uint32_t hi);
	void push(size_t i, uint32_t lo, uint32_t hi);

	uint32_t units_, size_;             // size_: units_ rounded up to a power of two
	std::map<uint32_t, uint32_t> runs_; // free runs: first unit -> units
	bool tree_on_ = false;
	std::vector<Node> tree_;
	std::vector<int8_t> pending_; // -1 none, 0 all free, 1 all taken
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_FREE_RUNS_HPP
