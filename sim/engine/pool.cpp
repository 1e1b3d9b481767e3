// SPDX-License-Identifier: MIT
#include "engine/pool.hpp"

#include <algorithm>

#include "engine/util.hpp"

namespace ipcmsim
{

// Keeps the books for buffers cut from the pool. A buffer leaves space_ either straight into held_
// through alloc, or first into leased_ through lease and then into held_ through take_leased or
// adopt_leased; release and end_lease bring its units back. Flushes gather on the held buffer, and
// check_sent tests a sent range against them. Misuse is recorded as a line of text in violations_,
// and the caller carries on.
Pool::Pool(const Config &cfg)
    : cfg_(cfg), leased_(size_t(limit() / unit()) + 1),
      released_(size_t(limit() / unit()) + 1, false)
{
	space_.create(unit(), uint32_t(limit() / unit()), uint32_t(limit()));
}

// With pool_size 4096 and pos_offset 64, 4096 - 64 - 16 leaves 4016 bytes. A pool too small for
// the offset and tail gives 0, so no buffer fits.
int64_t Pool::limit() const
{
	int64_t lim = int64_t(cfg_.pool_size) - int64_t(cfg_.pos_offset) - pool_tail;
	if (int64_t(cfg_.pos_offset) > int64_t(cfg_.pool_size))
		lim = 0;
	return std::clamp<int64_t>(lim, 0, int64_t(pos_limit));
}

int Pool::alloc(uint32_t size, bool by_program)
{
	const uint32_t a = unit();
	// Rounded up to whole units: size 100 at an alignment of 64 needs 2 units, 128 bytes. The
	// 64-bit product lets a size near the 32-bit maximum reach the limit check without wrapping.
	const uint64_t need = space_.units_for(size) * a;
	if (int64_t(need) > limit())
		return -1;
	// The lowest place it fits, as a first fit over the held buffers
	// would find it.
	const int64_t first = space_.take(uint32_t(need / a));
	if (first < 0)
		return -1;
	uint32_t pos = uint32_t(first) * a;
	record_taken(pos, uint32_t(need), by_program);
	return int(pos);
}

void Pool::record_taken(uint32_t pos, uint32_t size, bool by_program)
{
	// The buffer starts with an empty flush list, so flushes made for an earlier buffer here
	// cannot count for this one.
	held_[pos] = Held{size, by_program, false, {}};
	set_released(pos, false);
	taken_++;
}

void Pool::record_returned(uint32_t pos)
{
	held_.erase(pos);
	set_released(pos, true);
	returned_++;
}

uint32_t Pool::lease(uint32_t lessee, uint32_t tag, uint32_t size, uint32_t max, uint32_t *runs,
                     uint32_t max_runs)
{
	const uint64_t units = space_.units_for(size);
	if (!lessee || !units || units * unit() > uint64_t(limit()) || !max_runs)
		return 0;
	// A quarter of the free units, in whole buffers: with 100 free units and buffers of 2, 100 / 8
	// gives 12 buffers. It is worked out once, before the takes below lower the free count.
	const uint64_t room = space_.free_units() / (4 * units);
	auto &mine = leases_[uint64_t(lessee) << 32 | tag];
	uint32_t n = 0;
	for (uint32_t taken = 0; taken < max && taken < room; taken++) {
		const int64_t first = space_.take(uint32_t(units));
		if (first < 0)
			break;
		const uint32_t pos = uint32_t(first) * unit();
		// A run at 0x100 of 3 one-unit buffers of 64 bytes ends at 0x1c0; only a buffer at exactly
		// that position extends it.
		const bool follows =
		    n &&
		    uint64_t(runs[2 * n - 2]) + uint64_t(runs[2 * n - 1]) * units * unit() == pos;
		// No pair is left to report this buffer in, so it goes back before it is entered in
		// leased_; otherwise its units would stay taken with no one told of them.
		if (!follows && n == max_runs) {
			space_.give(uint32_t(first));
			break;
		}
		if (follows) {
			runs[2 * n - 1]++;
		} else {
			runs[2 * n] = pos;
			runs[2 * n + 1] = 1;
			n++;
		}
		leased_[size_t(first)] = Leased{lessee, tag, uint32_t(units)};
		mine.push_back(pos);
	}
	return n;
}

bool Pool::take_leased(uint32_t lessee, uint32_t pos, uint32_t size)
{
	// adopt_leased has already moved it to held_ and counted it, so this only consumes the entry;
	// recording it again would count it twice.
	if (!adopted_.empty()) {
		auto ad = adopted_.find(pos);
		if (ad != adopted_.end() && ad->second == lessee) {
			adopted_.erase(ad);
			return true; // taken already, when another thread flushed it
		}
	}
	Leased *l = leased_at(pos);
	// Compared in units, not bytes: at an alignment of 64, sizes 100 and 128 both match a lease of
	// 2 units.
	if (!l || l->lessee != lessee || l->units != space_.units_for(size)) {
		violation(fmt("lease: pos 0x%x size %u was taken by the program from a lease "
		              "that does not hold it",
		              pos, size));
		return false;
	}
	// The space is not asked, as the units left it when the lease was made. This reads l->units,
	// so it must come before the entry is cleared.
	record_taken(pos, l->units * unit(), true);
	*l = Leased{};
	return true;
}

void Pool::adopt_leased(uint32_t lessee, uint32_t pos)
{
	if (find_held(pos, 1) != held_.end())
		return; // the usual case: taken, and said so first
	// Keys hold the lessee in the high half, so this walk covers the lists of all its tags.
	for (auto it = leases_.lower_bound(uint64_t(lessee) << 32);
	     it != leases_.end() && it->first >> 32 == lessee; ++it)
		for (uint32_t start : it->second) {
			Leased *l = leased_at(start);
			if (!l || l->lessee != lessee || pos < start ||
			    uint64_t(pos) >= uint64_t(start) + uint64_t(l->units) * unit())
				continue;
			record_taken(start, l->units * unit(), true);
			adopted_[start] = lessee;
			*l = Leased{};
			return;
		}
}

uint32_t Pool::end_lease(uint32_t lessee, uint32_t tag)
{
	uint32_t n = 0;
	// With tag 0 this lands on the lessee's lowest key, and the loop then runs through all of its
	// tags.
	auto it = leases_.lower_bound(uint64_t(lessee) << 32 | tag);
	while (it != leases_.end() && it->first >> 32 == lessee &&
	       (!tag || uint32_t(it->first) == tag)) {
		for (uint32_t start : it->second) {
			Leased *l = leased_at(start);
			// A listed position may have been taken, released and leased again under another tag;
			// that newer lease must stay.
			if (!l || l->lessee != lessee || l->tag != uint32_t(it->first))
				continue; // taken since
			space_.give(start / unit());
			*l = Leased{};
			n++;
		}
		it = leases_.erase(it);
	}
	if (!tag)
		for (auto ad = adopted_.begin(); ad != adopted_.end();)
			ad = ad->second == lessee ? adopted_.erase(ad) : std::next(ad);
	return n;
}

int Pool::release(uint32_t pos, const char *who)
{
	// A leased buffer not taken yet is in no one's hands.
	uint32_t units = 0;
	// The space counts a leased buffer as taken and would accept it, so the lease is checked
	// first.
	if (pos % unit() == 0 && !leased_at(pos))
		units = space_.give(pos / unit());
	if (!units) {
		if (released_at(pos))
			violation(
			    fmt("double release: pos 0x%x returned again by the %s", pos, who));
		else
			violation(fmt(
			    "foreign release: pos 0x%x is not a held buffer (returned by the %s)",
			    pos, who));
		return -1;
	}
	// A leftover entry would make a later take_leased of the same position return early without
	// recording it.
	if (!adopted_.empty())
		adopted_.erase(pos);
	record_returned(pos);
	return 0;
}

std::map<uint32_t, Pool::Held>::iterator Pool::find_held(uint32_t pos, uint32_t len)
{
	// Steps back from the first buffer starting above pos to the last one starting at or below it,
	// the only one that can contain pos.
	auto it = held_.upper_bound(pos);
	if (it == held_.begin())
		return held_.end();
	--it;
	if (uint64_t(pos) + len <= uint64_t(it->first) + it->second.size)
		return it;
	return held_.end();
}

void Pool::flush(uint32_t pos, uint32_t len)
{
	if (!len)
		return;
	uint64_t b = pos, e = uint64_t(pos) + len;
	// The held buffers it touches: the one that starts at or below pos,
	// then those that start inside the range.
	auto it = held_.upper_bound(pos);
	if (it != held_.begin())
		--it;
	for (; it != held_.end() && it->first < e; ++it) {
		uint64_t hb = it->first, he = uint64_t(it->first) + it->second.size;
		if (he <= b)
			continue;
		// Clipped to each buffer: a flush of [0x100, 0x300) over two buffers of 0x100 bytes gives
		// each its own half.
		add_flush(it->second, uint32_t(std::max(b, hb)), uint32_t(std::min(e, he)));
	}
}

void Pool::add_flush(Held &h, uint32_t b, uint32_t e)
{
	auto &r = h.flushed;
	for (auto &[fb, fe] : r)
		if (fb <= b && fe >= e)
			return; // flushed already
	r.push_back({b, e});
	if (r.size() <= 8)
		return;
	// A buffer flushed piece by piece: its ranges merged, so that they
	// stay few however often it is flushed.
	std::sort(r.begin(), r.end());
	// Merges in place. Touching ranges join, so [0, 64) and [64, 128) become [0, 128); ranges with
	// gaps between them stay apart.
	size_t out = 0;
	for (size_t i = 1; i < r.size(); i++) {
		if (r[i].first <= r[out].second)
			r[out].second = std::max(r[out].second, r[i].second);
		else
			r[++out] = r[i];
	}
	r.resize(out + 1);
}

void Pool::violation(std::string line)
{
	if (violations_.size() < cfg_.record_limit)
		violations_.push_back(std::move(line));
	else
		violations_dropped_++;
}

std::vector<std::string> Pool::violations() const
{
	std::vector<std::string> v = violations_;
	if (violations_dropped_)
		v.push_back(fmt("%llu more violations (the first %zu are shown)",
		                static_cast<unsigned long long>(violations_dropped_),
		                violations_.size()));
	return v;
}

Pool::Sent Pool::check_sent(Node n, const Descriptor &d)
{
	Sent s;
	uint32_t pos = d.pos(), len = d.len();
	auto it = find_held(pos, len);
	if (it == held_.end()) {
		violation(fmt("buffer message on %s port %u msg %u: pos 0x%x "
		              "len %u is not a held buffer",
		              node_name(n), d.port(), d.msg_id(), pos, len));
		return s;
	}
	s.held = true;
	s.start = it->first;
	uint64_t cur = pos, end = uint64_t(pos) + len;
	auto &ranges = it->second.flushed;
	// Flushes are stored in order of arrival; sorted by start, one pass is enough. For [0x100,
	// 0x180), flushes [0x100, 0x140) and [0x140, 0x180) move cur to 0x140, then 0x180. A gap
	// leaves cur short of end.
	std::sort(ranges.begin(), ranges.end());
	for (auto &[b, e] : ranges)
		if (b <= cur && e > cur)
			cur = e;
	s.flushed = cur >= end;
	if (!s.flushed)
		violation(fmt("not flushed: buffer message on %s port "
		              "%u msg %u: pos 0x%x len %u "
		              "was sent without a flush of its payload",
		              node_name(n), d.port(), d.msg_id(), pos, len));
	return s;
}

void Pool::queue_to_program(uint32_t start)
{
	auto it = held_.find(start);
	if (it == held_.end())
		return;
	it->second.by_program = false;
	it->second.queued = true;
	// Earlier flushes are dropped, so the program must flush the buffer itself before sending it
	// on.
	it->second.flushed.clear();
}

void Pool::hand_to_program(uint32_t pos, uint32_t len)
{
	auto it = find_held(pos, len);
	if (it == held_.end() || !it->second.queued)
		return;
	it->second.by_program = true;
	it->second.queued = false;
}

Accounts Pool::accounts() const
{
	Accounts a;
	for (auto &[pos, h] : held_)
		a.held.push_back({pos, h.size, h.by_program, h.queued});
	a.violations = violations();
	a.taken = taken_;
	a.returned = returned_;
	return a;
}

std::vector<std::string> Pool::exit_violations() const
{
	std::vector<std::string> v = violations();
	// Every unit is free, held or leased: the accounts add up however the
	// programs ended.
	uint64_t held = 0, leased = 0, leases = 0;
	// Held sizes are whole units already, so this gives back exactly the count taken from the
	// space.
	for (const auto &[pos, h] : held_)
		held += space_.units_for(h.size);
	for (const Leased &l : leased_)
		if (l.lessee) {
			leased += l.units;
			leases++;
		}
	if (leases)
		v.push_back(fmt("pool: %llu buffers still leased to programs that have ended",
		                static_cast<unsigned long long>(leases)));
	if (space_.free_units() + held + leased != space_.units())
		v.push_back(fmt("pool: %lld units are neither free nor in an account",
		                static_cast<long long>(space_.units()) -
		                    static_cast<long long>(space_.free_units() + held + leased)));
	for (auto &[pos, h] : held_)
		if (!h.queued)
			v.push_back(fmt("held at exit: pos 0x%x size %u, taken by the %s", pos,
			                h.size, h.by_program ? "program" : "companion core"));
	return v;
}

} // namespace ipcmsim
