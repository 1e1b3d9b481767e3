// SPDX-License-Identifier: MIT
//
// The runner's capture trace states when what the companion core sent was
// queued and when the program read it, and ipcmctl stats adds a capture up
// the same whichever format holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "capture_util.hpp"

namespace
{

using ctltest::JsonObject;

// Lines of the text trace that end in "(WHAT #N)".
size_t traced_as(const std::string &trace, const std::string &what)
{
	size_t n = 0;
	for (const std::string &l : ctltest::split_lines(trace))
		n += l.find(" (" + what + " #") != std::string::npos && l.back() == ')';
	return n;
}

unsigned long num(const JsonObject &o, const char *key)
{
	return std::stoul(o.at(key));
}

// Two messages queued before the program starts, read by monitor: each
// line says when it was queued and, later, read; the lines go in read
// order, never back in time.
TEST(CaptureTrace, InboundLinesCarryQueuedAndReadTimes)
{
	ipcmtest::Scratch s;
	const std::string f = s.file("t.jsonl");
	ipcmtest::Result r = captest::traced(
	    f, "jsonl", {"--strict", "--send=anon:7:2:param:42", "--send=anon:5:1:text:hi"},
	    ctltest::ctl_path, {"monitor", "--count", "2", "--timeout", "60"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<JsonObject> lines = ctltest::json_lines(captest::bytes_of(f));
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0]["version"], "2");
	EXPECT_EQ(lines[0].count("start_utc"), 1u);
	unsigned long last = 0;
	for (size_t i = 1; i < 3; i++) {
		JsonObject &e = lines[i];
		EXPECT_EQ(e["direction"], "in");
		ASSERT_EQ(e.count("queued_us"), 1u) << i;
		EXPECT_LE(num(e, "queued_us"), num(e, "time_us"));
		EXPECT_GE(num(e, "time_us"), last);
		last = num(e, "time_us");
		EXPECT_EQ(e.count("dropped") + e.count("unread"), 0u) << i;
	}
	EXPECT_EQ(lines[1]["port"], "7");
	EXPECT_EQ(lines[2]["text"], "hi");
	// Both were queued before the program read the first.
	EXPECT_LT(num(lines[2], "queued_us"), num(lines[1], "time_us"));
}

// Microseconds since 1970 of "2026-12-18T23:24:02.123456Z".
long long utc_us(const std::string &t)
{
	struct tm tm = {};
	int us = 0;
	if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
	                &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &us) != 7)
		return -1;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	return (long long)timegm(&tm) * 1000000 + us;
}

// A read is timed when the program made it, not when the runner next
// hears from the program: the line's wall-clock time (start_utc +
// time_us) lies between the program's own readings of the wall clock
// around its read, although its next device call comes 50 ms later.
TEST(CaptureTrace, AReadIsTimedWhenTheProgramMadeIt)
{
	ipcmtest::Scratch s;
	const std::string f = s.file("t.jsonl");
	ipcmtest::Result r =
	    captest::traced(f, "jsonl", {"--send=msg:7:2:param:42"}, SIM_PROBE, {"read-times"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	long long before = -1, after = -1;
	for (const std::string &l : ctltest::split_lines(r.out)) {
		std::sscanf(l.c_str(), "before %lld", &before);
		std::sscanf(l.c_str(), "after %lld", &after);
	}
	ASSERT_GT(before, 0) << r.out;
	ASSERT_GE(after, before) << r.out;
	std::vector<JsonObject> lines = ctltest::json_lines(captest::bytes_of(f));
	ASSERT_EQ(lines.size(), 2u);
	const long long start = utc_us(lines[0]["start_utc"]);
	ASSERT_GT(start, 0) << lines[0]["start_utc"];
	EXPECT_EQ(lines[1]["direction"], "in");
	const long long at = start + (long long)num(lines[1], "time_us");
	// The runner pairs its wall clock with its monotonic one at the start,
	// and a loaded machine may preempt it between the two readings: allow
	// for that, well short of the 50 ms by which a late stamp would miss.
	constexpr long long slack_us = 20000;
	EXPECT_GE(at, before - slack_us);
	EXPECT_LE(at, after + slack_us);
}

// What the program never reads is written at the end, marked unread.
TEST(CaptureTrace, NeverReadIsWrittenUnreadAtTheEnd)
{
	ipcmtest::Scratch s;
	const std::string f = s.file("t.jsonl");
	ipcmtest::Result r =
	    captest::traced(f, "jsonl", {"--send=msg:3:4:param:9"}, captest::send_path, {"hello"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<JsonObject> lines = captest::messages(captest::bytes_of(f));
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0]["direction"], "out");
	EXPECT_EQ(lines[1]["node"], "msg");
	EXPECT_EQ(lines[1]["unread"], "true");
	EXPECT_GE(num(lines[1], "time_us"), num(lines[0], "time_us"));
}

// What the message channel's uninit drain takes, unseen by the program (a
// send that never reads; both messages queued before it ran), is traced as
// dropped, in the text trace and in the capture, never as delivered.
TEST(CaptureTrace, WhatTheUninitDrainTakesIsDropped)
{
	const std::vector<std::string> sim = {"--strict", "--send=msg:7:2:param:42",
	                                      "--send=msg:9:3:hex:00ff4142"};
	const std::vector<std::string> send = {"send", "--channel", "msg",   "--port",  "5",
	                                       "--id", "1",         "--hex", "00ff4142"};
	ipcmtest::Scratch s;
	const std::string f = s.file("t.jsonl");
	ipcmtest::Result r = captest::traced(f, "jsonl", sim, ctltest::ctl_path, send);
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<JsonObject> lines = captest::messages(captest::bytes_of(f));
	ASSERT_EQ(lines.size(), 3u);
	std::vector<JsonObject> in;
	for (JsonObject &o : lines)
		if (o["direction"] == "in")
			in.push_back(o);
	ASSERT_EQ(in.size(), 2u);
	for (JsonObject &o : in)
		EXPECT_EQ(o["dropped"], "true") << o["port"];
	EXPECT_EQ(in[0]["param"], "42");
	EXPECT_EQ(in[1]["payload"], "00ff4142");

	ipcmtest::Result t = ipcmtest::run_sim(sim, ctltest::ctl_path, send);
	ASSERT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(traced_as(t.trace, "dropped"), 2u) << t.trace;
	EXPECT_EQ(traced_as(t.trace, "delivered"), 0u) << t.trace;
}

// What the program reads itself, polling without a timeout as the drain
// does but going on afterwards (monitor's reads are the receive thread's),
// is delivered.
TEST(CaptureTrace, WhatTheProgramReadsIsDelivered)
{
	ipcmtest::Result t =
	    ipcmtest::run_sim({"--strict", "--send=msg:7:2:param:42"}, ctltest::ctl_path,
	                      {"monitor", "--channel", "msg", "--count", "1"});
	ASSERT_EQ(t.status, 0) << t.err;
	EXPECT_EQ(traced_as(t.trace, "delivered"), 1u) << t.trace;
	EXPECT_EQ(traced_as(t.trace, "dropped"), 0u) << t.trace;
}

// ---------------------------------------------------------------------------
// ipcmctl stats

// A capture of known times: round trips of 10, 20, 30 and 40 us on anon
// port 5 (out, then in); one answer of 5 us on msg port 1 (in, then out);
// an in that nothing answers; buffers of 0, 4, 100 and 2000 bytes.
const std::string timed =
    "{\"format\":\"ipcm-capture\",\"version\":2,\"window_addr\":2667577344,\"window_size\":"
    "4194304,\"pool_addr\":2669674496,\"pool_size\":1048576,\"pos_offset\":256}\n"
    "{\"time_us\":100,\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":\"0501000000004000\"}"
    "\n"
    "{\"time_us\":105,\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":\"0502000000004006\"}"
    "\n"
    "{\"time_us\":110,\"node\":\"anon\",\"direction\":\"in\",\"queued_us\":108,\"descriptor\":"
    "\"0501000000004000\"}\n"
    "{\"time_us\":125,\"node\":\"anon\",\"direction\":\"in\",\"queued_us\":109,\"descriptor\":"
    "\"0502000000004006\"}\n"
    "{\"time_us\":200,\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":\"0581000001000000\"}"
    "\n"
    "{\"time_us\":230,\"node\":\"anon\",\"direction\":\"in\",\"descriptor\":\"0581000001000000\"}\n"
    "{\"time_us\":300,\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":\"0582000001000000\"}"
    "\n"
    "{\"time_us\":340,\"node\":\"anon\",\"direction\":\"in\",\"descriptor\":\"0582000001000000\"}\n"
    "{\"time_us\":400,\"node\":\"msg\",\"direction\":\"in\",\"queued_us\":390,\"descriptor\":"
    "\"0103000000004006\"}\n"
    "{\"time_us\":405,\"node\":\"msg\",\"direction\":\"out\",\"descriptor\":\"010300000000007d\"}\n"
    "{\"time_us\":500,\"node\":\"msg\",\"direction\":\"in\",\"descriptor\":\"0104000000000000\"}\n";

ipcmtest::Result stats(const std::string &file, const std::string &pair = "id")
{
	return ctltest::ctl_alone({"--json", "stats", file, "--pair", pair});
}

// The stats lines by their "stats" member, the file's name left out.
std::map<std::string, JsonObject> by_kind(const std::string &out, size_t *ports)
{
	std::map<std::string, JsonObject> m;
	*ports = 0;
	for (JsonObject o : ctltest::json_lines(out)) {
		o.erase("file");
		std::string k = o["stats"];
		if (k == "port")
			k += std::to_string((*ports)++);
		m[k] = o;
	}
	return m;
}

TEST(CaptureStats, KnownTimesGiveTheirPercentilesInEitherFormat)
{
	ipcmtest::Scratch s;
	const std::string f = s.file("timed.jsonl"), p = s.file("timed.pcapng");
	captest::write_bytes(f, timed);
	ASSERT_EQ(ctltest::ctl_alone({"convert", f, p}).status, 0);
	ipcmtest::Result j = stats(f), q = stats(p);
	ASSERT_EQ(j.status, 0) << j.err;
	ASSERT_EQ(q.status, 0) << q.err;
	size_t ports = 0, ports_q = 0;
	std::map<std::string, JsonObject> m = by_kind(j.out, &ports);
	EXPECT_EQ(m, by_kind(q.out, &ports_q));
	EXPECT_EQ(ports, 2u);
	EXPECT_EQ(m["capture"]["messages"], "11");
	const JsonObject trip = {
	    {"stats", "round_trip"}, {"count", "4"},        {"min", "10"},
	    {"p50", "20"},           {"p90", "40"},         {"p99", "40"},
	    {"max", "40"},           {"unpaired_out", "0"}, {"unpaired_in", "1"}};
	EXPECT_EQ(m["round_trip"], trip);
	EXPECT_EQ(m["answer"]["count"], "1");
	EXPECT_EQ(m["answer"]["max"], "5");
	// Held at once at 109: the two buffers out (100-110, 105-125) and the
	// two queued for the program (108-110, 109-125).
	EXPECT_EQ(m["held"]["peak"], "4");
	EXPECT_EQ(m["sizes"]["count"], "7");
	EXPECT_EQ(m["sizes"]["max"], "2000");
	EXPECT_EQ(m["sizes"]["up_to_16"], "3");
	EXPECT_EQ(m["sizes"]["up_to_256"], "3");
	EXPECT_EQ(m["sizes"]["up_to_4095"], "1");
	EXPECT_EQ(m["port0"]["node"], "anon");
	// Answers only: each in with the next out on its node and port.
	ipcmtest::Result a = stats(f, "answer");
	ASSERT_EQ(a.status, 0) << a.err;
	std::map<std::string, JsonObject> n = by_kind(a.out, &ports);
	EXPECT_EQ(n["round_trip"]["count"], "0");
	const JsonObject answers = {{"stats", "answer"}, {"count", "3"}, {"min", "5"},
	                            {"p50", "90"},       {"p90", "175"}, {"p99", "175"},
	                            {"max", "175"}};
	EXPECT_EQ(n["answer"], answers);
	EXPECT_EQ(n["round_trip"]["unpaired_out"], "2");
	EXPECT_EQ(n["round_trip"]["unpaired_in"], "3");
	EXPECT_EQ(m["port0"]["in_bytes"], "104");
	EXPECT_EQ(m["queued"]["count"], "3");
}

class CaptureStatsLoop : public testing::TestWithParam<const char *>
{
};

// recv-msg-loop in either mode, its answers paired as answers (they carry
// msg_ids of their own, and a payload read in pieces is answered once a
// piece): every message is counted once, every one it read is answered,
// pairs and unpaired ones add up to all of them, and the percentiles are in
// order.
TEST_P(CaptureStatsLoop, RecvMsgLoopAddsUp)
{
	const std::string mode = GetParam();
	ipcmtest::Scratch s;
	const std::string f = s.file("loop.jsonl");
	ipcmtest::Result r = captest::traced(f, "jsonl", {"--strict", "--play=recv-loop-" + mode},
	                                     captest::exercise_path,
	                                     {"--log-level", "0", "--mode", mode, "recv-msg-loop"});
	ASSERT_EQ(r.status, 0) << r.err;
	const size_t lines = captest::messages(captest::bytes_of(f)).size();
	ipcmtest::Result st = stats(f, "answer");
	ASSERT_EQ(st.status, 0) << st.err;
	size_t ports = 0;
	std::map<std::string, JsonObject> m = by_kind(st.out, &ports);
	EXPECT_EQ(num(m["capture"], "messages"), lines);
	const unsigned long pairs = num(m["round_trip"], "count") + num(m["answer"], "count");
	EXPECT_EQ(num(m["answer"], "count"), num(m["port0"], "in"));
	EXPECT_EQ(num(m["round_trip"], "count"), 0u);
	EXPECT_EQ(2 * pairs + num(m["round_trip"], "unpaired_out") +
	              num(m["round_trip"], "unpaired_in"),
	          lines);
	for (const char *k : {"round_trip", "answer", "queued"}) {
		const JsonObject &o = m[k];
		if (num(o, "count") == 0)
			continue;
		EXPECT_LE(num(o, "min"), num(o, "p50")) << k;
		EXPECT_LE(num(o, "p50"), num(o, "p90")) << k;
		EXPECT_LE(num(o, "p90"), num(o, "p99")) << k;
		EXPECT_LE(num(o, "p99"), num(o, "max")) << k;
	}
	EXPECT_EQ(num(m["queued"], "count"), num(m["port0"], "in"));
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureStatsLoop, testing::Values("payload", "descriptor"));

} // namespace
