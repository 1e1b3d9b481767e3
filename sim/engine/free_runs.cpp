// SPDX-License-Identifier: MIT
#include "engine/free_runs.hpp"

#include <algorithm>
#include <iterator>

namespace ipcmsim
{

FreeRuns::FreeRuns(uint32_t units) : units_(units), size_(1)
{
	while (size_ < units_)
		size_ *= 2;
	if (units_)
		runs_.emplace(0, units_);
}

void FreeRuns::build_tree()
{
	tree_.assign(2 * size_, Node{0, 0, 0});
	pending_.assign(2 * size_, -1);
	set_all(1, 0, size_, true);
	tree_on_ = true;
	for (auto &[first, count] : runs_)
		assign(1, 0, size_, first, first + count, false);
}

void FreeRuns::take(uint32_t first, uint32_t count)
{
	if (!count)
		return;
	auto it = runs_.upper_bound(first);
	if (it == runs_.begin())
		return;
	--it;
	const uint32_t rb = it->first, re = it->first + it->second, e = first + count;
	if (e > re)
		return; // not all free: not a range first_fit gave
	if (rb == first) {
		// The usual case: the front of a run. Its node moves up.
		auto node = runs_.extract(it);
		if (e < re) {
			node.key() = e;
			node.mapped() = re - e;
			runs_.insert(std::move(node));
		}
	} else {
		it->second = first - rb;
		if (e < re)
			runs_.emplace(e, re - e);
	}
	tree_assign(first, e, true);
	if (!tree_on_ && runs_.size() > tree_on)
		build_tree();
}

void FreeRuns::give(uint32_t first, uint32_t count)
{
	if (!count)
		return;
	uint32_t b = first, e = first + count;
	auto next = runs_.lower_bound(b);
	if (next != runs_.end() && next->first < e)
		return; // partly free already: not a taken range
	bool joined = false;
	if (next != runs_.begin()) {
		auto prev = std::prev(next);
		if (prev->first + prev->second > b)
			return; // partly free already
		if (prev->first + prev->second == b) {
			prev->second += count;
			joined = true;
			if (next != runs_.end() && next->first == e) {
				prev->second += next->second;
				runs_.erase(next);
			}
		}
	}
	if (!joined) {
		if (next != runs_.end() && next->first == e) {
			// Joins the run after it: that run's node moves down.
			auto node = runs_.extract(next);
			node.mapped() += count;
			node.key() = b;
			runs_.insert(std::move(node));
		} else {
			runs_.emplace(b, count);
		}
	}
	tree_assign(b, e, false);
	if (tree_on_ && runs_.size() < tree_off) {
		tree_on_ = false;
		tree_.clear();
		pending_.clear();
	}
}

void FreeRuns::set_all(size_t i, uint32_t lo, uint32_t hi, bool taken)
{
	uint32_t n = taken ? 0 : hi - lo;
	tree_[i] = Node{n, n, n};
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
	if (tree_on_)
		return tree_first_fit(count);
	for (auto &[first, n] : runs_)
		if (n >= count)
			return int64_t(first);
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
	return int64_t(lo); // all free from lo: the run starts there
}

} // namespace ipcmsim
