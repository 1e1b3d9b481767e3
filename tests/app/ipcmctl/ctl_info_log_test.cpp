// SPDX-License-Identifier: MIT
//
// ipcmctl info and ipcmctl log under the runner: what the driver reports,
// and the companion core's log buffer, once and followed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl_util.hpp"

namespace
{

using ctltest::ctl;
using ctltest::expect_clean_report;
using ctltest::json_lines;
using ctltest::split_lines;

// A layout away from the simulator's defaults, with the log buffer laid over
// the pool's last 16 bytes, so that its text is what the pool tail words
// hold: "ABCD" "EFGH" "IJKL", read little-endian.
const std::vector<std::string> layout = {"--window=0x80000000,0x200000",
                                         "--pool=0x80100000,0x80000", "--pos-offset=0x40",
                                         "--log-addr=0x8017fff0", "--log-text=ABCDEFGHIJKL"};

TEST(CtlInfo, TextShowsWhatTheDriverReports)
{
	ipcmtest::Result r = ctl(layout, {"info"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	// The system-information reply as the simulated driver fills it
	// (0x00010000, then the window size), byte for byte.
	EXPECT_EQ(r.out, "window     0x80000000 size 0x00200000\n"
	                 "pool       0x80100000 size 0x00080000\n"
	                 "pos_offset 0x00000040\n"
	                 "pool tail  0x44434241 0x48474645 0x4c4b4a49\n"
	                 "sysinfo    00 00 01 00 00 00 20 00\n"
	                 "log buffer 0x8017fff0\n");
	EXPECT_TRUE(ipcmtest::parse_trace(r.trace).empty()) << r.trace;
	expect_clean_report(r, 0);
}

TEST(CtlInfo, JsonIsOneObjectWithTheSameFacts)
{
	ipcmtest::Result r = ctl(layout, {"info", "--json"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::vector<ctltest::JsonObject> v = json_lines(r.out);
	ASSERT_EQ(v.size(), 1u) << r.out;
	ctltest::JsonObject want = {{"window_addr", "2147483648"},
	                            {"window_size", "2097152"},
	                            {"pool_addr", "2148532224"},
	                            {"pool_size", "524288"},
	                            {"pos_offset", "64"},
	                            {"pool_tail_16", "1145258561"},
	                            {"pool_tail_12", "1212630597"},
	                            {"pool_tail_8", "1280002633"},
	                            {"sysinfo", "0000010000002000"},
	                            {"log_addr", "2149056496"}};
	EXPECT_EQ(v[0], want) << r.out;
	expect_clean_report(r, 0);
}

// The library's own log is off unless asked for, and then on stdout.
TEST(CtlInfo, LogLevelShowsTheLibrarysLines)
{
	ipcmtest::Result r = ctl({}, {"--log-level", "3", "info"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.out, "window     0x9f000000 size 0x00400000")) << r.out;
	std::vector<std::string> info = ipcmtest::lines_with(r.out, "<info>[pool_get_param:");
	ASSERT_EQ(info.size(), 1u) << r.out;
	EXPECT_NE(info[0].find("ipcm_pool_addr= 0x9f200000, size = 0x100000"), std::string::npos);
	EXPECT_TRUE(ipcmtest::lines_with(r.out, "<debug>").empty()) << r.out;
}

// ---------------------------------------------------------------------------
// log

struct LogCase {
	const char *name;
	std::vector<std::string> sim_options;
	std::vector<std::string> args;
	int status;
	std::string out; // text form
	std::string err; // the tool's error line, for a failure
};

void PrintTo(const LogCase &c, std::ostream *os)
{
	*os << c.name;
}

class CtlLog : public testing::TestWithParam<LogCase>
{
};

TEST_P(CtlLog, ShowsTheBufferAsText)
{
	const LogCase &c = GetParam();
	std::vector<std::string> args = {"log"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ipcmtest::Result r = ctl(c.sim_options, args);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	EXPECT_EQ(r.out, c.out);
	if (!c.err.empty()) {
		EXPECT_TRUE(ipcmtest::has_line(r.err, c.err)) << r.err;
	}
	expect_clean_report(r, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, CtlLog,
    testing::Values(LogCase{"BootLine", {}, {}, 0, "[rtos] companion core up, ipcm ready\n", ""},
                    // Newline and tab stay, a backslash doubles, a carriage return shows
                    // as \r and other bytes as \xNN.
                    LogCase{"Escaped",
                            {"--log-text=one\r\n\ttwo\\\x01\x7f\xc3\xa9"},
                            {},
                            0,
                            "one\\r\n\ttwo\\\\\\x01\\x7f\\xc3\\xa9\n",
                            ""},
                    LogCase{
                        "MaxCuts", {"--log-text=0123456789\n"}, {"--max", "4"}, 0, "0123\n", ""},
                    LogCase{"MaxZeroIsEmpty", {}, {"--max=0"}, 0, "", ""},
                    // 8 bytes before the window's end: never read past it.
                    LogCase{"WindowEndCuts",
                            {"--log-addr=0x9f3ffff8", "--log-text=0123456789abcdef"},
                            {},
                            0,
                            "01234567\n",
                            ""},
                    LogCase{"BufferBeyondTheWindow",
                            {"--log-addr=0x9f400000"},
                            {},
                            1,
                            "",
                            "ipcmctl log: the log buffer lies outside the companion core's window "
                            "0x9f000000+0x400000"},
                    LogCase{"BufferBelowTheWindow",
                            {"--log-addr=0x9effff00"},
                            {},
                            1,
                            "",
                            "ipcmctl log: the log buffer lies outside the companion core's window "
                            "0x9f000000+0x400000"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CtlLogJson, TextIsOneStringWithTheBytes)
{
	const std::string text = "a\"b\\c\n\x01\xff";
	ipcmtest::Result r = ctl({"--log-text=" + text}, {"log", "--json"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::vector<ctltest::JsonObject> v = json_lines(r.out);
	ASSERT_EQ(v.size(), 1u) << r.out;
	ctltest::JsonObject want = {{"addr", "2667581440"},
	                            {"offset", "0"},
	                            {"length", std::to_string(text.size())},
	                            {"text", text}};
	EXPECT_EQ(v[0], want) << r.out;
}

// ---------------------------------------------------------------------------
// log --follow: the companion core logs more while the tool reads, then
// rewrites its buffer; Ctrl-C ends the tool with status 0.

class CtlLogFollow : public testing::TestWithParam<bool>
{
protected:
	// Replaces the log file whole, so that the runner never reads half of it.
	void put(const std::string &text)
	{
		std::string tmp = log_ + ".new";
		FILE *f = std::fopen(tmp.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs(text.c_str(), f);
		std::fclose(f);
		ASSERT_EQ(std::rename(tmp.c_str(), log_.c_str()), 0);
	}

	ipcmtest::Scratch scratch_;
	std::string log_ = scratch_.file("log");
	std::string unused_ = scratch_.file("log.new");
};

TEST_P(CtlLogFollow, ShowsWhatChangedUntilInterrupted)
{
	const bool json = GetParam();
	put("boot\n");
	std::vector<std::string> args = {"log", "--follow", "--interval", "0.05"};
	if (json)
		args.push_back("--json");
	auto shows = [](const char *what) {
		return
		    [what](const std::string &out) { return out.find(what) != std::string::npos; };
	};
	const ipcmtest::Result r = ipcmtest::run_interactive(
	    ctltest::sim_argv({"--log-file=" + log_}, args), [&](const ipcmtest::Running &run) {
		    ASSERT_TRUE(run.wait_for(shows("boot"))) << run.out();
		    put("boot\nlater\n");
		    ASSERT_TRUE(run.wait_for(shows("later"))) << run.out();
		    put("fresh\n");
		    ASSERT_TRUE(run.wait_for(shows("fresh"))) << run.out();
		    run.interrupt();
	    });
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	expect_clean_report(r, 0);
	if (!json) {
		EXPECT_EQ(r.out, "boot\nlater\nfresh\n");
		return;
	}
	// What grew comes from where it begins; a rewritten buffer from 0.
	std::vector<ctltest::JsonObject> v = json_lines(r.out);
	ASSERT_EQ(v.size(), 3u) << r.out;
	const char *want[3][2] = {{"0", "boot\n"}, {"5", "later\n"}, {"0", "fresh\n"}};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(v[i]["offset"], want[i][0]) << r.out;
		EXPECT_EQ(v[i]["text"], want[i][1]) << r.out;
		EXPECT_EQ(v[i]["length"], std::to_string(v[i]["text"].size())) << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, CtlLogFollow, testing::Bool(),
                         [](const auto &info) { return info.param ? "Json" : "Text"; });

} // namespace
