// SPDX-License-Identifier: MIT
//
// ipcm_sim's options of playing a capture and checking the program's
// traffic against it.
#include <cstdlib>

#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

// Playing a capture, its pace, the check against it.
Rows replay_options()
{
	using S = Section;
	// Each setter judges its own value alone. Which of these options go together is decided in
	// Replay::load, once the whole set is known. The --replay-ignore row ends in repeatable, and
	// its setter appends where the others overwrite.
	return {
	    {"--replay", "FILE", S::companion,
	     "play the capture FILE (ipcmctl record, or --trace-format=jsonl): the memory "
	     "layout is the capture's, and the companion core sends the recorded inbound "
	     "descriptors (payloads in pool buffers it takes), each once the program has "
	     "sent what preceded it in the capture (waiting at most 5 s), with the "
	     "recorded "
	     "spacing",
	     nullptr, [](Options &o, const std::string &v) { o.replay = v; }},
	    {"--replay-speed", "X", S::companion,
	     "with --replay, the recorded spacing divided by X (above 0, " + at_most() +
	         "; 2: twice as fast; default 1)",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     char *end = nullptr;
		     o.replay_speed = std::strtod(v.c_str(), &end);
		     // strtod stops at the first character it cannot use, so "2x" leaves end at the x and
		     // is refused. The test is written !(x > 0) because strtod also accepts "nan", which
		     // would pass a test for x <= 0.
		     if (v.empty() || *end || !(o.replay_speed > 0) || o.replay_speed > number_max)
			     die("--replay-speed=%s: expected a number above 0 and at most "
			         "%.0f",
			         v.c_str(), number_max);
	     }},
	    {"--replay-asap", "", S::companion,
	     "with --replay, no spacing: each descriptor as soon as its turn comes", nullptr,
	     [](Options &o, const std::string &) { o.replay_asap = true; }},
	    {"--replay-check", "", S::companion,
	     "with --replay, compare what the program sends with the capture's outbound "
	     "descriptors (all but pos) and report every match, missing, extra and "
	     "differing message; a divergence makes an otherwise successful run exit 123",
	     nullptr, [](Options &o, const std::string &) { o.replay_check = true; }},
	    {"--replay-ignore", "FIRST[-LAST]", S::companion,
	     "with --replay-check, payload bytes FIRST to LAST (from 0) are not compared, "
	     "e.g. a time stamp; repeatable",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     // "8-15" gives two fields; "8" gives one, which is then both front and back, so FIRST
		     // and LAST are equal.
		     auto f = split(v, '-');
		     uint32_t first, last;
		     // The order of the tests matters: first and last hold no value until both parses have
		     // succeeded, and only then are they compared.
		     if (f.size() > 2 || !parse_u32(f[0], &first) || !parse_u32(f.back(), &last) ||
		         last < first || last >= len_max)
			     die("--replay-ignore=%s: expected FIRST[-LAST], 0 <= FIRST <= "
			         "LAST < %u",
			         v.c_str(), len_max);
		     // Both ends are inclusive: "8-15" is kept as {8, 15}, eight bytes.
		     o.replay_ignore.push_back({first, last});
	     },
	     repeatable},
	};
}

} // namespace ipcmsim::runner::rows
