// SPDX-License-Identifier: MIT
#include "engine/free_runs.hpp"

#include <algorithm>
#include <cstring>

namespace ipcmsim
{

namespace
{

uint32_t tree_size(uint32_t units)
{
	uint32_t s = 1;
	while (s < units)
		s *= 2;
	return s;
}

} // namespace

size_t FreeRuns::bytes(uint32_t units)
{
	const size_t nodes = 2 * size_t(tree_size(units));
	return tree_offset + nodes * sizeof(Node) + nodes;
}

FreeRuns::FreeRuns(void *mem, uint32_t units, bool init)
    : units_(units), size_(tree_size(units)), state_(static_cast<State *>(mem)),
      tree_(reinterpret_cast<Node *>(static_cast<char *>(mem) + tree_offset)),
      pending_(reinterpret_cast<int8_t *>(tree_ + 2 * size_t(size_)))
{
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

// ---- The tree: once they are many

void FreeRuns::build_tree()
{
	set_all(1, 0, size_, true);
	for (uint32_t i = 0, n = listed(); i < n; i++)
		if (state_->list[i].first < units_)
			assign(1, 0, size_, state_->list[i].first,
			       std::min(units_, state_->list[i].first + state_->list[i].count),
			       false);
	state_->tree = 1;
}

void FreeRuns::collect(size_t i, uint32_t lo, uint32_t hi, uint32_t &n)
{
	if (lo >= units_ || tree_[i].best == 0)
		return;
	if (pending_[i] < 0 && hi - lo > 1) {
		uint32_t mid = lo + (hi - lo) / 2;
		collect(2 * i, lo, mid, n);
		collect(2 * i + 1, mid, hi, n);
		return;
	}
	// All free (all taken has no longest run).
	const uint32_t e = std::min(hi, units_);
	if (n > 0 && state_->list[n - 1].first + state_->list[n - 1].count == lo)
		state_->list[n - 1].count += e - lo;
	else if (n < tree_on + 1)
		state_->list[n++] = Run{lo, e - lo};
}

void FreeRuns::rebuild_list()
{
	uint32_t n = 0;
	collect(1, 0, size_, n);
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
	// A range first_fit gave: all free. The tree counts its runs itself,
	// so that a take is one descent and no look around the range.
	assign(1, 0, size_, first, first + count, true);
	state_->runs = tree_[1].runs;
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
	assign(1, 0, size_, first, first + count, false);
	state_->runs = tree_[1].runs;
	if (state_->runs < tree_off)
		rebuild_list();
}

void FreeRuns::set_all(size_t i, uint32_t lo, uint32_t hi, bool taken)
{
	uint32_t n = taken ? 0 : hi - lo;
	tree_[i] = Node{n, n, n, taken ? 0u : 1u};
	pending_[i] = int8_t(taken);
}

void FreeRuns::push(size_t i, uint32_t lo, uint32_t hi)
{
	if (pending_[i] < 0 || hi - lo == 1)
		return;
	uint32_t mid = lo + (hi - lo) / 2;
	set_all(2 * i, lo, mid, pending_[i]);
	set_all(2 * i + 1, mid, hi, pending_[i]);
	pending_[i] = -1;
}

void FreeRuns::pull(size_t i, uint32_t lo, uint32_t hi)
{
	uint32_t half = (hi - lo) / 2;
	const Node &l = tree_[2 * i], &r = tree_[2 * i + 1];
	Node &n = tree_[i];
	n.pre = l.pre == half ? half + r.pre : l.pre;
	n.suf = r.suf == half ? half + l.suf : r.suf;
	n.best = std::max({l.best, r.best, l.suf + r.pre});
	n.runs = l.runs + r.runs - (l.suf && r.pre ? 1 : 0);
}

void FreeRuns::assign(size_t i, uint32_t lo, uint32_t hi, uint32_t b, uint32_t e, bool taken)
{
	if (e <= lo || hi <= b)
		return;
	if (b <= lo && hi <= e) {
		set_all(i, lo, hi, taken);
		return;
	}
	push(i, lo, hi);
	uint32_t mid = lo + (hi - lo) / 2;
	assign(2 * i, lo, mid, b, e, taken);
	assign(2 * i + 1, mid, hi, b, e, taken);
	pull(i, lo, hi);
}

int64_t FreeRuns::first_fit(uint32_t count) const
{
	if (count == 0)
		return -1;
	if (state_->tree)
		return tree_first_fit(count);
	for (uint32_t i = 0, n = listed(); i < n; i++)
		if (state_->list[i].count >= count && state_->list[i].first < units_ &&
		    state_->list[i].count <= units_ - state_->list[i].first)
			return int64_t(state_->list[i].first);
	return -1;
}

int64_t FreeRuns::tree_first_fit(uint32_t count) const
{
	if (tree_[1].best < count)
		return -1;
	size_t i = 1;
	uint32_t lo = 0, hi = size_;
	// A node whose range is all free or all taken answers for itself.
	while (hi - lo > 1 && pending_[i] < 0) {
		uint32_t mid = lo + (hi - lo) / 2;
		const Node &l = tree_[2 * i], &r = tree_[2 * i + 1];
		if (l.best >= count) {
			i = 2 * i;
			hi = mid;
		} else if (l.suf + r.pre >= count) {
			return int64_t(mid - l.suf);
		} else {
			i = 2 * i + 1;
			lo = mid;
		}
	}
	return lo < units_ ? int64_t(lo) : -1; // all free from lo: the run starts there
}

} // namespace ipcmsim
