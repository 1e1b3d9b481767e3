// SPDX-License-Identifier: MIT
//
// The pool's free space in units (of the buffer alignment): which units are
// taken, and the first run of free units long enough for a new buffer. The
// free runs are kept in order; while they are few (the common case: few
// buffers held) the first fit is a walk over them. Once they are many the
// free units are a bitmap, 64 to a word: a one-unit buffer (the usual
// kind) is found by a find-first-set down a summary of the non-empty words,
// one bit per word and level, and taken or given by flipping bits. Larger
// fits come from a segment tree of the longest free run in each range of
// words, which picks the word in O(log n); the words a one-unit take or
// give changed are queued and brought into the tree before the tree is
// next asked. The free runs are counted from a range's two neighbours, so
// no count needs the tree. The tree is built when the runs grow many and
// the list rebuilt from it when they are few again.
//
// The state lives in memory the caller gives (bytes(units) of it), in
// 32- and 64-bit fields (uint64_t, also on 32-bit targets). No lock of its
// own: the caller's. A take is of a range first_fit gave and a give of a
// range taken before: the caller keeps where each buffer starts
// (PoolSpace), so neither looks at the range again.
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
		uint32_t tree;  // nonzero: the bitmap is the record, the list is not kept
		uint32_t runs;  // free runs
		uint32_t stale; // words changed since the tree last saw them
		Run list[tree_on + 1];
	};
	struct Node {
		uint32_t pre, suf, best; // free runs: at the start, at the end, longest
	};
	// Summary levels: 64^6 words are more than 2^32 units.
	static constexpr uint32_t max_levels = 6;
	struct Layout {
		uint32_t words = 0, size = 1; // size: words rounded up to a power of two
		uint32_t levels = 0;
		size_t sum[max_levels] = {}; // offset of each summary level
		size_t bits = 0, tree = 0, stale = 0, flags = 0, bytes = 0;
	};
	static Layout layout(uint32_t units);
	static constexpr uint32_t word_bits = 64;

	// The list's entries that count (bounded by its room).
	uint32_t listed() const { return state_->runs < tree_on + 1 ? state_->runs : tree_on + 1; }
	void list_take(uint32_t first, uint32_t count);
	void list_give(uint32_t first, uint32_t count);
	bool is_free(uint32_t u) const { return bits_[u / 64] >> (u % 64) & 1; }
	// The free runs after [first, first + count) is taken (`taking`) or given.
	void count_runs(uint32_t first, uint32_t count, bool taking);
	void build_tree();
	void rebuild_list();
	void collect(size_t i, uint64_t lo, uint64_t len, uint32_t &n);
	int64_t lowest_free() const;
	int64_t tree_first_fit(uint32_t count) const;
	// Units [first, first + count) marked free or taken, the tree with them.
	void mark(uint32_t first, uint32_t count, bool free);
	// The summary after word w changed.
	void summarize(uint32_t w);
	// Word w queued for the tree; the queue brought into it.
	void queue(uint32_t w);
	void catch_up() const;
	// The tree over words [wlo, whi] brought up to date with the bitmap.
	void update(uint32_t wlo, uint32_t whi) const;
	static Node leaf(uint64_t word);
	void pull(size_t i, uint32_t half) const;

	uint32_t units_ = 0, words_ = 0, size_ = 0, levels_ = 0;
	State *state_ = nullptr;
	uint64_t *bits_ = nullptr;       // bit u % 64 of word u / 64 set: unit u free
	uint64_t *sum_[max_levels] = {}; // bit w % 64 of word w / 64: word w not empty
	Node *tree_ = nullptr;           // 2 * size_ nodes; word w's leaf at size_ + w
	uint32_t *stale_ = nullptr;      // the queue: state_->stale words
	uint8_t *queued_ = nullptr;      // by word: in the queue
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_FREE_RUNS_HPP
