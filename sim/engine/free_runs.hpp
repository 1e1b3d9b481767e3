// SPDX-License-Identifier: MIT
//
// The pool's free space in units (of the buffer alignment): which units are
// taken, and the first run of free units long enough for a new buffer. The
// free runs are kept in order; while they are few (the common case: few
// buffers held) the first fit is a walk over them, and once they are many
// a segment tree of the longest free run in each range finds it in
// O(log n). The tree is built when the runs grow many and the list rebuilt
// from it when they are few again.
//
// The state lives in memory the caller gives (bytes(units) of it), in
// 32-bit fields. No lock of its own: the caller's. A take is of a range
// first_fit gave and a give of a range taken before: the caller keeps where
// each buffer starts (PoolSpace), so neither looks at the range again.
#ifndef IPCM_SIM_ENGINE_FREE_RUNS_HPP
#define IPCM_SIM_ENGINE_FREE_RUNS_HPP

#include <cstddef>
#include <cstdint>

namespace ipcmsim
{

class FreeRuns
{
public:
	// The tree is built above `tree_on` free runs and dropped below
	// `tree_off`.
	static constexpr uint32_t tree_on = 32, tree_off = 8;

	// Bytes of memory the state of `units` units takes.
	static size_t bytes(uint32_t units);
	// A view of the state at `mem`; `init`: set it up, all units free.
	FreeRuns(void *mem, uint32_t units, bool init);
	// A view of nothing, to be assigned a view.
	constexpr FreeRuns() = default;

	// The first unit of the lowest run of `count` free units, or -1.
	int64_t first_fit(uint32_t count) const;
	// Units [first, first + count), all free, become taken.
	void take(uint32_t first, uint32_t count);
	// Units [first, first + count), all taken, become free.
	void give(uint32_t first, uint32_t count);
	// Whether the segment tree answers first_fit now (for the benchmark
	// and the tests of both ways).
	bool tree_active() const { return state_->tree != 0; }
	size_t run_count() const { return state_->runs; }

private:
	struct Run {
		uint32_t first, count;
	};
	struct State {
		uint32_t tree; // nonzero: the tree is the record, the list is not kept
		uint32_t runs; // free runs
		Run list[tree_on + 1];
	};
	struct Node {
		uint32_t pre, suf, best; // free runs: at the start, at the end, longest
		uint32_t runs;           // free runs in the range
	};
	static constexpr size_t tree_offset = (sizeof(State) + 7) / 8 * 8;

	// The list's entries that count (bounded by its room).
	uint32_t listed() const { return state_->runs < tree_on + 1 ? state_->runs : tree_on + 1; }
	void list_take(uint32_t first, uint32_t count);
	void list_give(uint32_t first, uint32_t count);
	void build_tree();
	void rebuild_list();
	void collect(size_t i, uint32_t lo, uint32_t hi, uint32_t &n);
	int64_t tree_first_fit(uint32_t count) const;
	void assign(size_t i, uint32_t lo, uint32_t hi, uint32_t b, uint32_t e, bool taken);
	void set_all(size_t i, uint32_t lo, uint32_t hi, bool taken);
	void pull(size_t i, uint32_t lo, uint32_t hi);
	void push(size_t i, uint32_t lo, uint32_t hi);

	uint32_t units_ = 0, size_ = 0; // size_: units_ rounded up to a power of two
	State *state_ = nullptr;
	Node *tree_ = nullptr;      // 2 * size_ nodes
	int8_t *pending_ = nullptr; // 2 * size_: -1 none, 0 all free, 1 all taken
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_FREE_RUNS_HPP
