// SPDX-License-Identifier: MIT
//
// ipcmctl monitor under the runner: the companion core sends scripted
// messages; every one is shown, decoded, and every buffer is returned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ctl_util.hpp"

namespace
{

using ctltest::ctl;
using ctltest::expect_clean_report;
using ctltest::json_lines;
using ctltest::split_lines;

// The lines of a text run without their time stamps "[SSSSS.UUUUUU] ",
// which must be there and must not go back.
std::vector<std::string> untimed(const std::string &out)
{
	std::vector<std::string> v;
	// Starts below zero so that a first stamp of 0.000000 passes. Later stamps may be equal, but
	// must not be smaller.
	double last = -1;
	for (const std::string &l : split_lines(out)) {
		// A dump line belongs to the message line above it and has no stamp of its own, so it is
		// kept whole and leaves the time check alone.
		if (l.compare(0, 2, "  ") == 0) { // a hex dump line
			v.push_back(l);
			continue;
		}
		char *end = nullptr;
		// The bracket is column 0, the twelve characters of the number are columns 1 to 12 and "]
		// " is columns 13 and 14, so strtod must stop exactly at column 13. On a line of another
		// shape end stays null and the next check fails without reading through it.
		double t = l.size() > 15 && l[0] == '[' ? std::strtod(l.c_str() + 1, &end) : -1;
		EXPECT_TRUE(end && end == l.c_str() + 13 && l.compare(13, 2, "] ") == 0) << l;
		EXPECT_GE(t, last) << out;
		last = t;
		// The message text starts at column 15, after the stamp and its trailing space.
		v.push_back(l.substr(15));
	}
	return v;
}

// The parameter is the channel's name, as both --send and --channel take it, and whether the run
// asks for --json.
class CtlMonitor : public testing::TestWithParam<std::tuple<const char *, bool>>
{
};

// Three messages of every kind on either channel: text, parameter, binary.
TEST_P(CtlMonitor, ShowsEveryMessageAndReturnsEveryBuffer)
{
	const auto &[channel, json] = GetParam();
	const std::string ch = channel;
	std::vector<std::string> args = {"monitor", "--channel", ch, "--count", "3"};
	if (json)
		args.push_back("--json");
	// Each --send reads channel:port:id:kind:value. The second message is a parameter and travels
	// in its descriptor alone, so the three messages use two buffers, which is the count given to
	// expect_clean_report.
	ipcmtest::Result r = ctl({"--send=" + ch + ":5:1:text:hi", "--send=" + ch + ":7:2:param:42",
	                          "--send=" + ch + ":9:3:hex:00ff4142"},
	                         args);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_clean_report(r, 2);
	if (!json) {
		// The third message lies at 0x40 because the text took the first 64-byte slot and the
		// parameter took none. Its bytes are not plain text, so the tool marks it "hex" and adds a
		// dump line.
		std::vector<std::string> want = {
		    ch + " port 5 msg 1 buffer pos 0x00000 len 2 text \"hi\"",
		    ch + " port 7 msg 2 param 0x0000002a (42)",
		    ch + " port 9 msg 3 buffer pos 0x00040 len 4 hex",
		    "  0000  00 ff 41 42                                      |..AB|"};
		EXPECT_EQ(untimed(r.out), want) << r.out;
		return;
	}
	std::vector<ctltest::JsonObject> v = json_lines(r.out);
	ASSERT_EQ(v.size(), 3u) << r.out;
	// In a descriptor the first byte is the port and the second the id, with 0x80 added for a
	// parameter. The last four bytes are a little-endian word: the parameter itself, or the
	// position in the low 20 bits and the length above them. "40004000" is 0x00400040, so length 4
	// at position 0x40. The binary message has no "text" member, only "payload".
	std::vector<ctltest::JsonObject> want = {{{"event", "received"},
	                                          {"channel", ch},
	                                          {"node", ch},
	                                          {"direction", "in"},
	                                          {"descriptor", "0501000000002000"},
	                                          {"port", "5"},
	                                          {"msg_id", "1"},
	                                          {"kind", "buffer"},
	                                          {"pos", "0"},
	                                          {"len", "2"},
	                                          {"reserved", "0"},
	                                          {"payload", "6869"},
	                                          {"text", "hi"}},
	                                         {{"event", "received"},
	                                          {"channel", ch},
	                                          {"node", ch},
	                                          {"direction", "in"},
	                                          {"descriptor", "078200002a000000"},
	                                          {"port", "7"},
	                                          {"msg_id", "2"},
	                                          {"kind", "param"},
	                                          {"param", "42"},
	                                          {"reserved", "0"}},
	                                         {{"event", "received"},
	                                          {"channel", ch},
	                                          {"node", ch},
	                                          {"direction", "in"},
	                                          {"descriptor", "0903000040004000"},
	                                          {"port", "9"},
	                                          {"msg_id", "3"},
	                                          {"kind", "buffer"},
	                                          {"pos", "64"},
	                                          {"len", "4"},
	                                          {"reserved", "0"},
	                                          {"payload", "00ff4142"}}};
	unsigned long last = 0;
	// The time differs from run to run, so it is checked for order only and then erased. What is
	// left is compared as a whole object, so an additional or absent member fails the test too.
	for (size_t i = 0; i < v.size(); i++) {
		unsigned long t = std::stoul(v[i]["time_us"]);
		EXPECT_GE(t, last);
		last = t;
		v[i].erase("time_us");
		EXPECT_EQ(v[i], want[i]) << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Channels, CtlMonitor,
                         testing::Combine(testing::Values("anon", "msg"), testing::Bool()),
                         [](const auto &info) {
	                         // Gives names such as anonText and msgJson.
	                         return std::string(std::get<0>(info.param)) +
	                                (std::get<1>(info.param) ? "Json" : "Text");
                         });

// Only port 5 is shown; the message for port 6 is returned unseen.
TEST(CtlMonitorPort, ShowsOnlyThePortAndReturnsTheRest)
{
	for (const char *ch : {"anon", "msg"}) {
		std::string c = ch;
		// --count 2 has to count shown messages only. If the one for port 6 counted, the run would
		// end before "c" was shown.
		ipcmtest::Result r =
		    ctl({"--send=" + c + ":5:1:text:a", "--send=" + c + ":6:1:text:b",
		         "--send=" + c + ":5:2:text:c"},
		        {"monitor", "--channel", c, "--port", "5", "--count", "2"});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		// The second line's position is 0x80, not 0x40, because the unseen message for port 6
		// holds the slot between the two.
		std::vector<std::string> want = {
		    c + " port 5 msg 1 buffer pos 0x00000 len 1 text \"a\"",
		    c + " port 5 msg 2 buffer pos 0x00080 len 1 text \"c\""};
		EXPECT_EQ(untimed(r.out), want) << r.out;
		// Three buffers, one more than the lines shown: the filtered message must go back as well.
		expect_clean_report(r, 3);
	}
}

// At the timeout: a success without --count, a failure when fewer than
// --count messages arrived.
TEST(CtlMonitorTimeout, EndsTheRun)
{
	// No --channel is given here, and the message sent on anon is still shown, so anon is the
	// default.
	ipcmtest::Result r = ctl({"--send=anon:5:1:text:hi"}, {"monitor", "--timeout", "0.3"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(untimed(r.out).size(), 1u) << r.out;
	expect_clean_report(r, 1);

	// One message for a count of two, so that only the timeout can end this run. The message that
	// did arrive is still shown and its buffer returned.
	r = ctl({"--send=msg:5:1:text:hi"},
	        {"monitor", "--channel=msg", "--count", "2", "--timeout", "0.3"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_EQ(untimed(r.out).size(), 1u) << r.out;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "ipcmctl monitor: timed out after 1 of 2 messages"))
	    << r.err;
	expect_clean_report(r, 1);
}

// Ctrl-C ends a monitor without --count with status 0, its buffers returned.
TEST(CtlMonitorInterrupt, EndsWithStatusZero)
{
	for (const char *ch : {"anon", "msg"}) {
		std::string c = ch;
		const ipcmtest::Result r = ipcmtest::run_interactive(
		    ctltest::sim_argv({"--send=" + c + ":5:1:text:hi"},
		                      {"monitor", "--channel", c}),
		    [](const ipcmtest::Running &run) {
			    // Waits for the complete line, newline included, before interrupting. An earlier
			    // Ctrl-C could end the tool before it had shown the message, and the line count
			    // below would then fail.
			    ASSERT_TRUE(run.wait_for([](const std::string &out) {
				    return out.find("text \"hi\"\n") != std::string::npos;
			    })) << run.out();
			    run.interrupt();
		    });
		// A failed ASSERT in the callback leaves only the callback, so the test has to stop itself
		// here.
		ASSERT_FALSE(HasFatalFailure());
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(untimed(r.out).size(), 1u) << r.out;
		expect_clean_report(r, 1);
	}
}

// With --quiet nothing is shown, and the buffers still go back.
TEST(CtlMonitorQuiet, ShowsNothing)
{
	// Messages that are not shown still count towards --count, or this run would not end. Only the
	// text message uses a buffer, hence the 1 below.
	ipcmtest::Result r = ctl({"--send=anon:5:1:text:hi", "--send=anon:5:2:param:1"},
	                         {"monitor", "--count", "2", "--quiet"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out, "");
	expect_clean_report(r, 1);
}

} // namespace
