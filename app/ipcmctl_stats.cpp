// SPDX-License-Identifier: MIT
//
// ipcmctl stats: what a capture adds up to.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "capture/stats.hpp"
#include "capture/writer.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_device.hpp"

namespace ipcmctl
{

namespace
{

// Reads one capture, has stats_of() add it up and prints the result as text or as JSON lines.
// cmd_stats() checks the arguments, loads the capture and passes both it and the finished Stats to
// print_json() or print_text(). The printers compute no statistics; they only choose what to show
// and how. Both send each line through emit() and carry its success in `ok`, so a failed write
// stops further output and becomes the exit status.
const Command stats_cmd = {
    "stats", "stats FILE [--pair id|port|answer] [--json] [--quiet]",
    "Adds up the capture FILE (JSON lines or pcapng): messages and payload bytes\n"
    "per node and port and direction, the payload sizes, the peak number of pool\n"
    "buffers held, and the round trips.\n"
    "\n"
    "Pairing: a message not yet paired pairs with the first later message in the\n"
    "other direction on the same node, port and msg_id (--pair port: the same\n"
    "node and port, any msg_id) not yet paired; --pair answer: an in with the\n"
    "first later out on the same node and port, an out without one unpaired.\n"
    "Out first:\n"
    "a round trip (the companion core answered); in first: an answer (the\n"
    "program answered). Either is the later time less the earlier; under the\n"
    "simulator an in's time is when the program read it.\n"
    "Buffers held: an out buffer message from when it crossed until the in of its\n"
    "round trip (an instant without one), an in buffer message while queued\n"
    "(queued_us to time_us; an instant in a capture without queued times).\n"
    "Percentiles are nearest-rank. With --json, one object a line: \"capture\",\n"
    "then a \"port\" per node and port, \"sizes\", \"held\", \"round_trip\",\n"
    "\"answer\" and \"queued\" (member \"stats\" names which); times in\n"
    "microseconds.\n"};

// Formats the five figures of a spread with `unit` after each one. The count is left out, so
// callers print it themselves where they want it.
std::string spread_text(const ipcmcap::Spread &s, const char *unit)
{
	// The longest result fits: five 64-bit numbers of up to 20 digits take 100 characters, the
	// labels 31 and " us" five times 15, which makes 146 and the terminating null.
	char buf[200];
	std::snprintf(buf, sizeof buf,
	              "min %" PRIu64 "%s, median %" PRIu64 "%s, p90 %" PRIu64 "%s, p99 %" PRIu64
	              "%s, max %" PRIu64 "%s",
	              s.min, unit, s.p50, unit, s.p90, unit, s.p99, unit, s.max, unit);
	return buf;
}

// Appends to the caller's line and returns it, so that further members can be chained on, as
// print_json() does with the unpaired counts.
ipcmcap::JsonLine &spread_json(ipcmcap::JsonLine &j, const ipcmcap::Spread &s)
{
	return j.num("count", s.count)
	    .num("min", s.min)
	    .num("p50", s.p50)
	    .num("p90", s.p90)
	    .num("p99", s.p99)
	    .num("max", s.max);
}

// Prints the capture line first, then the ports and the summaries. The summaries are printed even
// when their count is 0, unlike in print_text(), so a reader of the output finds the same kinds of
// line for every capture.
bool print_json(const Common &common, const std::string &path, const ipcmcap::Capture &c,
                const ipcmcap::Stats &st)
{
	ipcmcap::JsonLine head;
	head.str("stats", "capture").str("file", path).num("version", c.header.version);
	head.str("tool", c.header.tool);
	// The member is absent, not zero, when the capture has no start time.
	if (c.header.has_start)
		head.str("start_utc", ipcmcap::format_utc(c.header.start_utc_us));
	head.num("messages", c.events.size()).num("params", st.params).num("buffers", st.buffers);
	bool ok = emit(common, head.text());
	// Once a line fails, `ok` short-circuits the remaining emit() calls; the loop runs on but
	// prints nothing more.
	for (const auto &[key, pc] : st.ports)
		ok = ok && emit(common, ipcmcap::JsonLine()
		                            .str("stats", "port")
		                            .str("node", key.first)
		                            .num("port", key.second)
		                            .num("in", pc.in)
		                            .num("out", pc.out)
		                            .num("in_bytes", pc.in_bytes)
		                            .num("out_bytes", pc.out_bytes)
		                            .num("dropped", pc.dropped)
		                            .num("unread", pc.unread)
		                            .text());
	ipcmcap::JsonLine sizes;
	spread_json(sizes.str("stats", "sizes"), st.sizes);
	// Each member is named after the upper bound of its size class: a bound of 64 would give
	// "up_to_64". The 5 here and in print_text() has to match the lengths of size_bounds and
	// size_counts.
	for (unsigned i = 0; i < 5; i++) {
		std::string k = "up_to_" + std::to_string(ipcmcap::Stats::size_bounds[i]);
		sizes.num(k.c_str(), st.size_counts[i]);
	}
	ipcmcap::JsonLine trip;
	spread_json(trip.str("stats", "round_trip"), st.round_trip_us)
	    .num("unpaired_out", st.unpaired_out)
	    .num("unpaired_in", st.unpaired_in);
	ipcmcap::JsonLine answer;
	spread_json(answer.str("stats", "answer"), st.answer_us);
	ipcmcap::JsonLine queued;
	spread_json(queued.str("stats", "queued"), st.queued_us);
	// The lines were built above, but they are written only here, in this order, and the first
	// failure skips the rest.
	return ok && emit(common, sizes.text()) &&
	       emit(common,
	            ipcmcap::JsonLine().str("stats", "held").num("peak", st.peak_held).text()) &&
	       emit(common, trip.text()) && emit(common, answer.text()) &&
	       emit(common, queued.text());
}

// Prints a heading, a table with one row per node and port, and then the summaries. Sections about
// payload sizes and queue times are dropped when nothing was measured.
bool print_text(const Common &common, const std::string &path, const ipcmcap::Capture &c,
                const ipcmcap::Stats &st)
{
	char buf[256];
	std::string head = path + ": " + std::to_string(c.events.size()) + " messages (" +
	                   std::to_string(st.params) + " parameter, " + std::to_string(st.buffers) +
	                   " buffer), capture format version " + std::to_string(c.header.version);
	if (!c.header.tool.empty())
		head += ", by " + c.header.tool;
	if (c.header.has_start)
		head += ", from " + ipcmcap::format_utc(c.header.start_utc_us);
	bool ok =
	    emit(common, head) &&
	    emit(common, "node  port        in       out  in bytes out bytes  dropped   unread");
	for (const auto &[key, pc] : st.ports) {
		// The field widths line up with the column heading above, so change the two together. A
		// value wider than its field is printed in full and shifts the rest of its row.
		std::snprintf(buf, sizeof buf,
		              "%-5s %4u %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %9" PRIu64
		              " %8" PRIu64 " %8" PRIu64,
		              key.first.c_str(), key.second, pc.in, pc.out, pc.in_bytes,
		              pc.out_bytes, pc.dropped, pc.unread);
		ok = ok && emit(common, buf);
	}
	// With no payloads measured there is no meaningful minimum or percentile, so the whole line is
	// left out.
	if (st.sizes.count) {
		std::string s = "payload sizes: " + spread_text(st.sizes, "") + "; by length:";
		for (unsigned i = 0; i < 5; i++)
			s += " <=" + std::to_string(ipcmcap::Stats::size_bounds[i]) + ": " +
			     std::to_string(st.size_counts[i]);
		ok = ok && emit(common, s);
	}
	ok = ok && emit(common, "peak buffers held: " + std::to_string(st.peak_held));
	// The pair holds a reference to each Spread, so the loop walks both without copying them.
	for (const auto &[name, sp] : {std::pair<const char *, const ipcmcap::Spread &>{
	                                   "round trips (out, then in)", st.round_trip_us},
	                               {"answers (in, then out)", st.answer_us}}) {
		// The count is shown even when it is 0, giving "answers (in, then out): 0"; only the
		// spread after it depends on there being samples.
		std::string line = std::string(name) + ": " + std::to_string(sp.count);
		if (sp.count)
			line += ", " + spread_text(sp, " us");
		ok = ok && emit(common, line);
	}
	ok = ok && emit(common, "unpaired: " + std::to_string(st.unpaired_out) + " out, " +
	                            std::to_string(st.unpaired_in) + " in");
	if (st.queued_us.count)
		ok = ok && emit(common, "queued until read: " + std::to_string(st.queued_us.count) +
		                            " messages, " + spread_text(st.queued_us, " us"));
	return ok;
}

} // namespace

// Returns status_failed both when the capture cannot be read and when a line of output cannot be
// written. The arguments are checked before the file is opened.
int cmd_stats(int argc, char **argv, int first, Common &common)
{
	std::vector<std::string> words;
	std::string pair = "id";
	const OptionDef defs[] = {{"--pair", &pair, nullptr}};
	parse_command(stats_cmd, argc, argv, first, common, defs, &words);
	// Exactly one file is accepted: none and several are both usage errors, each with its own
	// message.
	if (words.size() != 1)
		usage_error(stats_cmd, words.empty() ? "no FILE given" : "one FILE only");
	if (pair != "id" && pair != "port" && pair != "answer")
		usage_error(stats_cmd, "--pair: '%s' is not id, port or answer", pair.c_str());
	apply_common(common);
	ipcmcap::Capture c;
	std::string error;
	if (!ipcmcap::read_any(words[0], &c, &error)) {
		report(stats_cmd, "%s", error.c_str());
		return status_failed;
	}
	// The check of `pair` above leaves three possible values, so the last branch can only mean
	// "id", which is also the default. A new pairing name has to be added in both places.
	const ipcmcap::Pairing pairing = pair == "port"     ? ipcmcap::Pairing::port
	                                 : pair == "answer" ? ipcmcap::Pairing::answer
	                                                    : ipcmcap::Pairing::msg_id;
	const ipcmcap::Stats st = ipcmcap::stats_of(c, pairing);
	bool ok =
	    common.json ? print_json(common, words[0], c, st) : print_text(common, words[0], c, st);
	return ok ? status_ok : status_failed;
}

} // namespace ipcmctl
