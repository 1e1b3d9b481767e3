// SPDX-License-Identifier: MIT
#include "engine/free_runs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ipcmsim
{

namespace
{

constexpr uint64_t all_ones = ~uint64_t(0);

// Bits [a, b) of a word, 0 <= a < b <= 64.
uint64_t bit_range(uint32_t a, uint32_t b)
{
	return (b - a == 64 ? all_ones : (uint64_t(1) << (b - a)) - 1) << a;
}

size_t align8(size_t n)
{
	return (n + 7) / 8 * 8;
}

} // namespace

FreeRuns::Layout FreeRuns::layout(uint32_t units)
{
	Layout l;
	l.words = uint32_t((uint64_t(units) + 63) / 64);
	while (l.size < l.words)
		l.size *= 2;
	size_t at = align8(sizeof(State));
	l.bits = at;
	at += size_t(l.words) * sizeof(uint64_t);
	for (uint32_t n = l.words; n > 1 && l.levels < max_levels; l.levels++) {
		n = (n + 63) / 64;
		l.sum[l.levels] = at;
		at += size_t(n) * sizeof(uint64_t);
	}
	l.tree = at;
	at += 2 * size_t(l.size) * sizeof(Node);
	l.stale = at;
	at += size_t(l.words) * sizeof(uint32_t);
	l.flags = at;
	at += l.words;
	l.bytes = at;
	return l;
}

size_t FreeRuns::bytes(uint32_t units)
{
	return layout(units).bytes;
}

FreeRuns::FreeRuns(void *mem, uint32_t units, bool init) : units_(units)
{
	const Layout l = layout(units);
	char *m = static_cast<char *>(mem);
	words_ = l.words;
	size_ = l.size;
	levels_ = l.levels;
	state_ = static_cast<State *>(mem);
	bits_ = reinterpret_cast<uint64_t *>(m + l.bits);
	for (uint32_t i = 0; i < levels_; i++)
		sum_[i] = reinterpret_cast<uint64_t *>(m + l.sum[i]);
	tree_ = reinterpret_cast<Node *>(m + l.tree);
	stale_ = reinterpret_cast<uint32_t *>(m + l.stale);
	queued_ = reinterpret_cast<uint8_t *>(m + l.flags);
	if (!init)
		return;
	std::memset(state_, 0, sizeof *state_);
	if (units_) {
		state_->list[0] = Run{0, units_};
		state_->runs = 1;
	}
}

// ---- The list: while the runs are few

void FreeRuns::list_take(uint32_t first, uint32_t count)
{
	Run *l = state_->list;
	const uint32_t n = listed();
	uint32_t i = 0;
	while (i < n && l[i].first + l[i].count <= first)
		i++;
	const uint32_t e = first + count;
	if (i == n || l[i].first > first || e > l[i].first + l[i].count)
		return; // not all free: not a range first_fit gave
	const uint32_t rb = l[i].first, re = l[i].first + l[i].count;
	if (rb == first) {
		// The usual case: the front of a run.
		if (e < re) {
			l[i] = Run{e, re - e};
		} else {
			std::memmove(l + i, l + i + 1, (n - i - 1) * sizeof(Run));
			state_->runs = n - 1;
		}
	} else {
		l[i].count = first - rb;
		if (e < re) {
			// Split in two. The list has room for one run more than
			// the tree's threshold, and the tree takes over above it.
			if (n > tree_on)
				return;
			std::memmove(l + i + 2, l + i + 1, (n - i - 1) * sizeof(Run));
			l[i + 1] = Run{e, re - e};
			state_->runs = n + 1;
		}
	}
}

void FreeRuns::list_give(uint32_t first, uint32_t count)
{
	Run *l = state_->list;
	const uint32_t n = listed();
	const uint32_t b = first, e = first + count;
	uint32_t i = 0; // the first run at or after b
	while (i < n && l[i].first < b)
		i++;
	if (i < n && l[i].first < e)
		return; // partly free already: not a taken range
	const bool after = i < n && l[i].first == e;
	if (i > 0 && l[i - 1].first + l[i - 1].count > b)
		return; // partly free already
	// Neighbours are merged so that no two listed runs touch. With {0,4} and {8,4} free, giving
	// 4..7 leaves the single run {0,12}.
	if (i > 0 && l[i - 1].first + l[i - 1].count == b) {
		l[i - 1].count += count;
		if (after) {
			l[i - 1].count += l[i].count;
			std::memmove(l + i, l + i + 1, (n - i - 1) * sizeof(Run));
			state_->runs = n - 1;
		}
	} else if (after) {
		l[i] = Run{b, l[i].count + count};
	} else {
		if (n > tree_on)
			return; // past the threshold the tree keeps them
		std::memmove(l + i + 1, l + i, (n - i) * sizeof(Run));
		l[i] = Run{b, count};
		state_->runs = n + 1;
	}
}

// ---- The bitmap and its tree: once they are many

FreeRuns::Node FreeRuns::leaf(uint64_t w)
{
	if (w == 0)
		return Node{0, 0, 0};
	if (w == all_ones)
		return Node{64, 64, 64};
	uint32_t best = 0;
	// After k steps a bit is set where k + 1 free units start.
	for (uint64_t x = w; x; x &= x >> 1)
		best++;
	return Node{uint32_t(std::countr_one(w)), uint32_t(std::countl_one(w)), best};
}

void FreeRuns::pull(size_t i, uint32_t half) const
{
	const Node &l = tree_[2 * i], &r = tree_[2 * i + 1];
	Node &n = tree_[i];
	n.pre = l.pre == half ? half + r.pre : l.pre;
	n.suf = r.suf == half ? half + l.suf : r.suf;
	n.best = std::max(std::max(l.best, r.best), l.suf + r.pre);
}

void FreeRuns::update(uint32_t wlo, uint32_t whi) const
{
	for (uint32_t w = wlo; w <= whi; w++)
		tree_[size_ + w] = leaf(bits_[w]);
	size_t lo = (size_t(size_) + wlo) / 2, hi = (size_t(size_) + whi) / 2;
	for (uint32_t half = 64; lo >= 1; lo /= 2, hi /= 2, half *= 2)
		for (size_t i = lo; i <= hi; i++)
			pull(i, half);
}

void FreeRuns::summarize(uint32_t w)
{
	const bool full = bits_[w] != 0;
	for (uint32_t level = 0, i = w; level < levels_; level++, i /= 64) {
		uint64_t &s = sum_[level][i / 64];
		const uint64_t bit = uint64_t(1) << (i % 64);
		if (full) {
			if (s & bit)
				return;
			s |= bit;
		} else {
			s &= ~bit;
			if (s)
				return;
		}
	}
}

void FreeRuns::queue(uint32_t w)
{
	if (queued_[w])
		return;
	queued_[w] = 1;
	stale_[state_->stale++] = w;
}

void FreeRuns::catch_up() const
{
	for (uint32_t i = 0, n = state_->stale; i < n; i++) {
		queued_[stale_[i]] = 0;
		update(stale_[i], stale_[i]);
	}
	state_->stale = 0;
}

// Words still queued are brought in later: each pulls its whole path again.
void FreeRuns::mark(uint32_t first, uint32_t count, bool free)
{
	const uint64_t end = uint64_t(first) + count;
	for (uint32_t w = first / 64; uint64_t(w) * 64 < end; w++) {
		const uint64_t base = uint64_t(w) * 64;
		const uint32_t a = first > base ? uint32_t(first - base) : 0;
		const uint32_t b = end < base + 64 ? uint32_t(end - base) : 64;
		if (free)
			bits_[w] |= bit_range(a, b);
		else
			bits_[w] &= ~bit_range(a, b);
		summarize(w);
	}
	update(first / 64, uint32_t((end - 1) / 64));
}

void FreeRuns::count_runs(uint32_t first, uint32_t count, bool taking)
{
	// Taking from a run splits it (free on both sides), ends it (on
	// neither) or shortens it; giving is the reverse.
	const bool before = first > 0 && is_free(first - 1);
	const bool after = uint64_t(first) + count < units_ && is_free(first + count);
	if (before == after && before == taking)
		state_->runs++;
	else if (before == after)
		state_->runs--;
}

void FreeRuns::build_tree()
{
	std::memset(bits_, 0, size_t(words_) * sizeof(uint64_t));
	for (uint32_t i = 0; i < levels_; i++)
		std::memset(
		    sum_[i], 0,
		    size_t((uint64_t(words_) + (uint64_t(64) << (6 * i)) - 1) >> (6 * (i + 1))) *
		        sizeof(uint64_t));
	std::memset(static_cast<void *>(tree_), 0, 2 * size_t(size_) * sizeof(Node));
	std::memset(queued_, 0, words_);
	state_->stale = 0;
	for (uint32_t i = 0, n = listed(); i < n; i++) {
		const Run r = state_->list[i];
		if (r.first < units_ && r.count)
			mark(r.first, std::min(r.count, units_ - r.first), true);
	}
	state_->tree = 1;
}

void FreeRuns::collect(size_t i, uint64_t lo, uint64_t len, uint32_t &n)
{
	const Node &node = tree_[i];
	if (node.best == 0)
		return;
	auto add = [&](uint64_t b, uint64_t count) {
		if (n > 0 && state_->list[n - 1].first + state_->list[n - 1].count == b)
			state_->list[n - 1].count += uint32_t(count);
		else if (n < tree_on + 1)
			state_->list[n++] = Run{uint32_t(b), uint32_t(count)};
	};
	if (node.pre == len) {
		add(lo, len);
	} else if (i >= size_) {
		uint64_t w = bits_[i - size_];
		for (uint32_t at = 0; w;) {
			const uint32_t skip = uint32_t(std::countr_zero(w));
			w >>= skip;
			const uint32_t run = uint32_t(std::countr_one(w));
			add(lo + at + skip, run);
			at += skip + run;
			w = run == 64 ? 0 : w >> run;
		}
	} else {
		collect(2 * i, lo, len / 2, n);
		collect(2 * i + 1, lo + len / 2, len / 2, n);
	}
}

void FreeRuns::rebuild_list()
{
	catch_up();
	uint32_t n = 0;
	collect(1, 0, uint64_t(size_) * 64, n);
	state_->runs = n;
	state_->tree = 0;
}

void FreeRuns::take(uint32_t first, uint32_t count)
{
	if (!count || first >= units_ || count > units_ - first)
		return;
	if (!state_->tree) {
		list_take(first, count);
		if (state_->runs > tree_on)
			build_tree();
		return;
	}
	// A range first_fit gave: all free.
	count_runs(first, count, true);
	if (count == 1) {
		// The usual buffer: a bit, the summary, the tree later.
		const uint32_t w = first / 64;
		bits_[w] &= ~(uint64_t(1) << (first % 64));
		if (!bits_[w])
			summarize(w);
		queue(w);
		return;
	}
	mark(first, count, false);
}

void FreeRuns::give(uint32_t first, uint32_t count)
{
	if (!count || first >= units_ || count > units_ - first)
		return;
	if (!state_->tree) {
		list_give(first, count);
		if (state_->runs > tree_on)
			build_tree();
		return;
	}
	// A range the caller took: all taken.
	count_runs(first, count, false);
	if (count == 1) {
		const uint32_t w = first / 64;
		const bool was_empty = !bits_[w];
		bits_[w] |= uint64_t(1) << (first % 64);
		if (was_empty)
			summarize(w);
		queue(w);
	} else {
		mark(first, count, true);
	}
	if (state_->runs < tree_off)
		rebuild_list();
}

int64_t FreeRuns::first_fit(uint32_t count) const
{
	if (count == 0)
		return -1;
	if (state_->tree)
		return count == 1 ? lowest_free() : tree_first_fit(count);
	for (uint32_t i = 0, n = listed(); i < n; i++)
		if (state_->list[i].count >= count && state_->list[i].first < units_ &&
		    state_->list[i].count <= units_ - state_->list[i].first)
			return int64_t(state_->list[i].first);
	return -1;
}

int64_t FreeRuns::lowest_free() const
{
	// Down the summary from its one top word: the first non-empty word
	// at each level.
	uint32_t w = 0;
	for (uint32_t level = levels_; level-- > 0;) {
		const uint64_t s = sum_[level][w];
		if (!s)
			return -1;
		w = w * 64 + uint32_t(std::countr_zero(s));
	}
	if (w >= words_ || !bits_[w])
		return -1;
	return int64_t(uint64_t(w) * 64 + uint32_t(std::countr_zero(bits_[w])));
}

int64_t FreeRuns::tree_first_fit(uint32_t count) const
{
	catch_up();
	if (tree_[1].best < count)
		return -1;
	size_t i = 1;
	uint64_t lo = 0, half = uint64_t(size_) * 32;
	for (; i < size_; half /= 2) {
		const Node &l = tree_[2 * i], &r = tree_[2 * i + 1];
		if (l.best >= count) {
			i = 2 * i;
		} else if (l.suf + r.pre >= count) {
			return int64_t(lo + half - l.suf);
		} else {
			i = 2 * i + 1;
			lo += half;
		}
	}
	// A word holding the lowest fit whole (a fit across words was found
	// above): after count - 1 steps a bit is set where count free units
	// start.
	uint64_t x = bits_[i - size_];
	for (uint32_t k = 1; k < count; k++)
		x &= x >> 1;
	return int64_t(lo + uint32_t(std::countr_zero(x)));
}

} // namespace ipcmsim
