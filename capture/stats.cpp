// SPDX-License-Identifier: MIT
//
// Adding a capture up.
#include "capture/stats.hpp"

#include <algorithm>
#include <deque>
#include <tuple>

namespace ipcmcap
{

Spread Spread::of(std::vector<uint64_t> v)
{
	Spread s;
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	s.count = v.size();
	s.min = v.front();
	s.max = v.back();
	// Nearest rank: the smallest value with at least p % of them at or below.
	auto rank = [&v](unsigned p) { return v[(v.size() * p + 99) / 100 - 1]; };
	s.p50 = rank(50);
	s.p90 = rank(90);
	s.p99 = rank(99);
	return s;
}

Stats stats_of(const Capture &c, Pairing pairing)
{
	Stats st;
	std::vector<uint64_t> sizes, trips, answers, waits;
	// Messages waiting for their pair, by (node, port, msg_id, in): their
	// index.
	std::map<std::tuple<std::string, unsigned, unsigned, bool>, std::deque<size_t>> open;
	// Times a buffer starts and stops being held (+1 / -1).
	std::vector<std::pair<uint64_t, int>> held;
	std::vector<bool> paired(c.events.size(), false), began_trip(c.events.size(), false);
	for (size_t i = 0; i < c.events.size(); i++) {
		const Event &e = c.events[i];
		const Fields f = e.fields();
		PortCount &pc = st.ports[{e.node, f.port}];
		const bool in = e.direction == Direction::in;
		(in ? pc.in : pc.out)++;
		if (f.is_param) {
			st.params++;
		} else {
			st.buffers++;
			(in ? pc.in_bytes : pc.out_bytes) += f.len();
			sizes.push_back(f.len());
			unsigned b = 0;
			while (b < 4 && f.len() > Stats::size_bounds[b])
				b++;
			st.size_counts[b]++;
		}
		pc.dropped += e.dropped;
		pc.unread += e.unread;
		if (in && e.has_queued)
			waits.push_back(e.time_us - e.queued_us);
		if (in && !f.is_param) {
			held.push_back({e.has_queued ? e.queued_us : e.time_us, +1});
			held.push_back({e.time_us, -1});
		}
		const unsigned id = pairing == Pairing::msg_id ? f.msg_id : 0;
		auto other = open.find(std::make_tuple(e.node, unsigned(f.port), id, !in));
		if (other == open.end() || other->second.empty()) {
			// Answers only: an out waits for nothing.
			if (in || pairing != Pairing::answer)
				open[std::make_tuple(e.node, unsigned(f.port), id, in)].push_back(
				    i);
			continue;
		}
		const size_t first = other->second.front();
		other->second.pop_front();
		const Event &o = c.events[first];
		paired[first] = paired[i] = true;
		(in ? trips : answers).push_back(e.time_us - o.time_us);
		if (in && !o.fields().is_param) {
			began_trip[first] = true;
			held.push_back({o.time_us, +1});
			held.push_back({e.time_us, -1});
		}
	}
	for (size_t i = 0; i < c.events.size(); i++) {
		const Event &e = c.events[i];
		const bool in = e.direction == Direction::in;
		if (!paired[i])
			(in ? st.unpaired_in : st.unpaired_out)++;
		// An out buffer message without a round trip: held for an instant.
		if (!in && !e.fields().is_param && !began_trip[i]) {
			held.push_back({e.time_us, +1});
			held.push_back({e.time_us, -1});
		}
	}
	// At one instant what starts is counted before what stops.
	std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) {
		return a.first != b.first ? a.first < b.first : a.second > b.second;
	});
	int64_t now = 0;
	for (const auto &h : held) {
		now += h.second;
		st.peak_held = std::max(st.peak_held, uint64_t(now));
	}
	st.sizes = Spread::of(std::move(sizes));
	st.round_trip_us = Spread::of(std::move(trips));
	st.answer_us = Spread::of(std::move(answers));
	st.queued_us = Spread::of(std::move(waits));
	return st;
}

} // namespace ipcmcap
