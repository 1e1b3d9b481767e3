// SPDX-License-Identifier: MIT
#include "engine/free_runs.hpp"

#include <algorithm>

namespace ipcmsim
{

FreeRuns::FreeRuns(uint32_t units) : units_(units), size_(1)
{
	while (size_ < units_)
		size_ *= 2;
	tree_.assign(2 * size_, Node{0, 0, 0});
	pending_.assign(2 * size_, -1);
	set_all(1, 0, size_, false);
	// Units past the end are never free.
	if (units_ < size_)
		take(units_, size_ - units_);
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
	if (count == 0 || tree_[1].best < count)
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
