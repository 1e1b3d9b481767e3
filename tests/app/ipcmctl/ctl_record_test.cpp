// SPDX-License-Identifier: MIT
//
// ipcmctl record under the runner: what arrives is written as a capture,
// and ipcm_sim --replay plays that capture back to another program (here
// ipcmctl monitor), which sees the same messages.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ctl_util.hpp"

namespace
{

using ctltest::ctl;
using ctltest::json_lines;
using ctltest::JsonObject;
using ctltest::split_lines;

const std::vector<std::string> sends = {"--send=anon:5:1:text:hi", "--send=anon:7:2:param:42",
                                        "--send=anon:9:3:hex:00ff4142"};

// The members every message line has, whoever wrote it.
JsonObject message(const JsonObject &o)
{
	JsonObject m;
	for (const char *k : {"port", "msg_id", "kind", "param", "len", "payload", "reserved"})
		if (o.count(k))
			m[k] = o.at(k);
	return m;
}

TEST(CtlRecord, WritesACaptureThatReplaysToAnotherProgram)
{
	ipcmtest::Scratch scratch;
	const std::string file = scratch.file("board.jsonl");
	ipcmtest::Result r = ctl(sends, {"record", file, "--count", "3"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out, "recorded 3 messages in " + file + "\n");
	ctltest::expect_clean_report(r, 2);

	std::vector<JsonObject> lines = json_lines(ipcmtest::read_file(file));
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0]["format"], "ipcm-capture");
	EXPECT_EQ(lines[0]["version"], "2");
	EXPECT_TRUE(std::regex_match(lines[0]["start_utc"],
	                             std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
	    << lines[0]["start_utc"];
	EXPECT_EQ(lines[0]["tool"].rfind("ipcmctl (ipcm) ", 0), 0u) << lines[0]["tool"];
	EXPECT_EQ(lines[0]["pool_addr"], std::to_string(0x9F200000u));
	EXPECT_EQ(lines[0]["pos_offset"], "256");
	const std::vector<JsonObject> want = {
	    {{"port", "5"},
	     {"msg_id", "1"},
	     {"kind", "buffer"},
	     {"len", "2"},
	     {"payload", "6869"},
	     {"reserved", "0"}},
	    {{"port", "7"}, {"msg_id", "2"}, {"kind", "param"}, {"param", "42"}, {"reserved", "0"}},
	    {{"port", "9"},
	     {"msg_id", "3"},
	     {"kind", "buffer"},
	     {"len", "4"},
	     {"payload", "00ff4142"},
	     {"reserved", "0"}}};
	unsigned long last = 0;
	for (size_t i = 0; i < want.size(); i++) {
		JsonObject &e = lines[i + 1];
		EXPECT_EQ(e["node"], "anon");
		EXPECT_EQ(e["direction"], "in");
		EXPECT_EQ(message(e), want[i]) << i;
		unsigned long t = std::stoul(e["time_us"]);
		EXPECT_GE(t, last);
		last = t;
	}

	// Played back, the capture brings the same messages to monitor; the
	// check finds nothing missing (the capture holds nothing outbound).
	ipcmtest::Result m = ctl({"--replay=" + file, "--replay-check"},
	                         {"monitor", "--count", "3", "--json", "--timeout", "60"});
	ASSERT_EQ(m.status, 0) << m.out << m.err;
	EXPECT_TRUE(ipcmtest::has_line(m.err, "ipcm_sim: replay-check: 0 matched, 0 missing, 0 "
	                                      "extra, 0 differing (0 outbound in the capture, 0 "
	                                      "sent by the program)"))
	    << m.err;
	std::vector<JsonObject> seen = json_lines(m.out);
	ASSERT_EQ(seen.size(), 3u) << m.out;
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(message(seen[i]), want[i]) << i;
}

TEST(CtlRecord, RefusesAMissingFileAndAnUnwritableOne)
{
	ctltest::expect_usage_error(ctltest::ctl_alone({"record"}), "record", "no FILE given");
	ctltest::expect_usage_error(ctltest::ctl_alone({"record", "a", "b"}), "record",
	                            "one FILE only");
	ctltest::expect_usage_error(ctltest::ctl_alone({"record", "a", "--duration", "x"}),
	                            "record", "--duration: 'x' is not a number of seconds");
	ipcmtest::Result r = ctl({}, {"record", "/nonexistent/dir/c.jsonl", "--duration", "0.1"});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("ipcmctl record: /nonexistent/dir/c.jsonl: No such file or directory"),
	          std::string::npos)
	    << r.err;
}

// --duration ends the recording, and that is no failure; the capture then
// holds its header only.
TEST(CtlRecord, DurationEndsTheRecording)
{
	ipcmtest::Result r = ctl({}, {"record", "-", "--duration", "0.2"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<JsonObject> lines = json_lines(r.out);
	ASSERT_EQ(lines.size(), 1u) << r.out;
	EXPECT_EQ(lines[0]["format"], "ipcm-capture");
}

// The recorded spacing, scaled by --replay-speed: two messages 400 ms apart
// in the capture are sent 800 ms apart at half speed, 400 ms apart at full
// speed (seen by monitor within the wake-up latencies of the two: 10 %). The first
// comes 2 s after the start (4 s at half speed), when monitor listens.
TEST(CtlRecord, ReplaySpacingFollowsTheSpeed)
{
	ipcmtest::Scratch scratch;
	const std::string file = scratch.file("spaced.jsonl");
	{
		std::ofstream f(file);
		f << "{\"format\":\"ipcm-capture\",\"version\":1,\"window_addr\":2667577344,"
		     "\"window_size\":4194304,\"pool_addr\":2669674496,\"pool_size\":1048576,"
		     "\"pos_offset\":256}\n"
		     "{\"time_us\":2000000,\"node\":\"anon\",\"direction\":\"in\",\"descriptor\":"
		     "\"0781000001000000\"}\n"
		     "{\"time_us\":2400000,\"node\":\"anon\",\"direction\":\"in\",\"descriptor\":"
		     "\"0782000002000000\"}\n";
	}
	auto gap_us = [&](const char *speed) {
		ipcmtest::Result r =
		    ctl({"--replay=" + file, std::string("--replay-speed=") + speed},
		        {"monitor", "--count", "2", "--json", "--timeout", "60"});
		EXPECT_EQ(r.status, 0) << r.err;
		std::vector<JsonObject> seen = json_lines(r.out);
		if (seen.size() != 2) {
			ADD_FAILURE() << r.out;
			return 0ul;
		}
		EXPECT_EQ(seen[1]["param"], "2");
		return std::stoul(seen[1]["time_us"]) - std::stoul(seen[0]["time_us"]);
	};
	const unsigned long slow = gap_us("0.5"), fast = gap_us("1");
	EXPECT_GE(slow, 720000ul);
	EXPECT_GE(fast, 360000ul);
	EXPECT_LT(fast, slow);
}

} // namespace
