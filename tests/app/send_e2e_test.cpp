// SPDX-License-Identifier: MIT
//
// The command-line sender as a user runs it: `ipcm_sim -- ipcm_send WORD...`,
// seen only from outside (exit status, the program's standard output, and
// the runner's trace and report). Every run that gets as far as the send
// takes the sender's 3-second pause, so each case is a test of its own and
// ctest runs them side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

using ipcmtest::split_lines;

const std::string sender = IPCM_E2E_SEND;

// The sender's standard output carries only diagnostic lines, and the
// runner's own lines are on standard error, none of them on the program's
// standard output; the sender's own lines on standard error are exactly
// `own`, in order.
void expect_streams_apart(const ipcmtest::Result &r, const std::vector<std::string> &own = {})
{
	for (const std::string &l : split_lines(r.out))
		EXPECT_TRUE(ipcmtest::is_log_line(l)) << "not a diagnostic line on stdout: " << l;
	std::vector<std::string> senders;
	for (const std::string &l : split_lines(r.err)) {
		if (l.compare(0, 10, "ipcm_sim: ") == 0 || l.compare(0, 15, "[rtos console] ") == 0)
			continue;
		senders.push_back(l);
	}
	EXPECT_EQ(senders, own) << r.err;
}

const std::vector<std::string> usage_lines = {"Usage: ipcm_send [--] WORD [WORD [WORD]]",
                                              "Try 'ipcm_send --help' for more information."};

std::vector<std::string> refusal(const std::string &why)
{
	std::vector<std::string> l = {"ipcm_send: " + why};
	l.insert(l.end(), usage_lines.begin(), usage_lines.end());
	return l;
}

void expect_no_buffer_held(const ipcmtest::Report &rep, unsigned long taken)
{
	ASSERT_TRUE(rep.accounts) << "no pool accounts in the report";
	EXPECT_EQ(rep.taken, taken);
	EXPECT_EQ(rep.returned, taken);
	EXPECT_EQ(rep.held, 0u);
	EXPECT_TRUE(rep.clean);
	EXPECT_TRUE(rep.violations.empty()) << rep.violations.front();
}

// ---------------------------------------------------------------------------
// Words that are sent: the line on the wire, byte for byte.

struct SendCase {
	const char *name;
	std::vector<std::string> words;
	std::string payload;
};

void PrintTo(const SendCase &c, std::ostream *os)
{
	*os << c.name;
}

class SendE2e : public testing::TestWithParam<SendCase>
{
};

TEST_P(SendE2e, SendsTheJoinedLineToPortTwo)
{
	const SendCase &c = GetParam();
	// --strict: a clean run passes the program's status 0 through.
	ipcmtest::Result r = ipcmtest::run_sim({"--strict"}, sender, c.words);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	expect_streams_apart(r);
	EXPECT_TRUE(ipcmtest::lines_with(r.out, "<err>").empty()) << r.out;
	EXPECT_TRUE(ipcmtest::lines_with(r.out, "<warning>").empty()) << r.out;

	std::vector<ipcmtest::Crossing> all = ipcmtest::parse_trace(r.trace);
	ASSERT_EQ(all.size(), 1u) << r.trace;
	const ipcmtest::Crossing &d = all[0];
	EXPECT_TRUE(d.to_rtos);
	EXPECT_EQ(d.node, "ipcm_anon");
	EXPECT_EQ(d.port, 2u);
	EXPECT_EQ(d.msg_id, 0u);
	EXPECT_FALSE(d.is_param);
	EXPECT_TRUE(d.flushed) << "payload not flushed before its descriptor was sent";
	EXPECT_EQ(d.len, c.payload.size());
	ASSERT_TRUE(d.has_payload);
	EXPECT_EQ(d.payload, c.payload);

	// The companion core took the buffer and returned it.
	expect_no_buffer_held(ipcmtest::parse_report(r.err), 1);
}

std::string repeat(char ch, size_t n)
{
	return std::string(n, ch);
}

const std::string a400 = repeat('a', 400), b400 = repeat('b', 400), c400 = repeat('c', 400);

INSTANTIATE_TEST_SUITE_P(
    Words, SendE2e,
    testing::Values(SendCase{"OneWord", {"abc"}, "abc\n"},
                    SendCase{"TwoWords", {"a", "bc"}, "a bc\n"},
                    SendCase{"ThreeWords", {"one", "two", "three"}, "one two three\n"},
                    SendCase{"EmptyWordAlone", {""}, "\n"},
                    // After "--" the words are sent as they are, options too.
                    SendCase{"DashDashSendsHelpLiterally", {"--", "--help"}, "--help\n"},
                    SendCase{"DashDashThenThreeWords", {"--", "-a", "--", "c"}, "-a -- c\n"},
                    SendCase{"EmptyWordAmongOthers", {"a", "", "b"}, "a  b\n"},
                    // Nothing in a word is a format: % and escapes go out unchanged.
                    SendCase{"PercentAndQuotes", {"100%s%n", "50%%\"\\x"}, "100%s%n 50%%\"\\x\n"},
                    SendCase{
                        "BytesAboveAscii", {"caf\xc3\xa9", "\x7f\x01"}, "caf\xc3\xa9 \x7f\x01\n"},
                    // 1022 bytes and the newline just fit; one byte more and the
                    // line is cut to 1023 bytes without its newline.
                    SendCase{"LineOf1023Fits", {repeat('x', 1022)}, repeat('x', 1022) + "\n"},
                    SendCase{"LineOf1024IsCut", {repeat('x', 1023)}, repeat('x', 1023)},
                    SendCase{"LongWordsAreCut",
                             {a400, b400, c400},
                             (a400 + " " + b400 + " " + c400).substr(0, 1023)}),
    [](const auto &info) { return std::string(info.param.name); });

// The companion core's console shows the line it received; the report
// names the descriptor.
TEST(SendE2eConsole, ShowsTheLineAndTheReceivedDescriptor)
{
	ipcmtest::Result r = ipcmtest::run_sim({}, sender, {"a", "bc"}, false);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "[rtos console] a bc")) << r.err;
	EXPECT_EQ(
	    ipcmtest::lines_with(r.err, "ipcm_sim: received ipcm_anon port 2 msg 0 buffer ").size(),
	    1u)
	    << r.err;
	EXPECT_EQ(r.out.find("ipcm_sim"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("[rtos console]"), std::string::npos) << r.out;
	expect_no_buffer_held(ipcmtest::parse_report(r.err), 1);
}

// ---------------------------------------------------------------------------
// --help and --version alone are answered, on standard output with status 0,
// and nothing is sent.

TEST(SendE2eAsked, HelpAndVersionAreAnsweredNotSent)
{
	const struct {
		const char *arg;
		const char *first_line;
	} cases[] = {{"--help", "Usage: ipcm_send [--] WORD [WORD [WORD]]"},
	             {"--version", "ipcm_send (ipcm) "}};
	for (const auto &c : cases) {
		ipcmtest::Result r = ipcmtest::run_sim({"--strict"}, sender, {c.arg});
		EXPECT_EQ(r.status, 0) << c.arg << "\n" << r.err;
		ASSERT_FALSE(split_lines(r.out).empty()) << c.arg;
		EXPECT_EQ(split_lines(r.out)[0].rfind(c.first_line, 0), 0u) << r.out;
		EXPECT_TRUE(ipcmtest::parse_trace(r.trace).empty()) << c.arg << ": " << r.trace;
		EXPECT_EQ(r.err.find("[rtos console]"), std::string::npos)
		    << c.arg << ": " << r.err;
	}
}

// ---------------------------------------------------------------------------
// Runs that stop before anything is sent.

struct StopCase {
	const char *name;
	std::vector<std::string> sim_options;
	std::vector<std::string> words;
	// The last lines of the program's standard output, in order; none for
	// a run that stops without a line.
	std::vector<std::vector<std::string>> tail; // {level, function, message}
	std::vector<std::string> own;               // the sender's lines on stderr
	// The port core was set up and the anonymous channel opened and closed
	// again: the set-up's lines are on standard output and a descriptor the
	// companion core queued on the anonymous node was read or drained.
	bool both_nodes_used = false;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
	*os << c.name;
}

class SendE2eStop : public testing::TestWithParam<StopCase>
{
};

TEST_P(SendE2eStop, ExitsWith255AndSendsNothing)
{
	const StopCase &c = GetParam();
	std::vector<std::string> options = c.sim_options;
	options.push_back("--strict");
	// A parameter message waiting on the anonymous node from the start is
	// refused by the receive thread, or taken by the uninit's drain, only
	// when the sender opened the channel and closed it again.
	if (c.both_nodes_used)
		options.push_back("--send=anon:5:1:param:7");
	ipcmtest::Result r = ipcmtest::run_sim(options, sender, c.words);
	EXPECT_EQ(r.status, 255) << r.out << r.err;
	expect_streams_apart(r, c.own);
	std::vector<ipcmtest::Crossing> all = ipcmtest::parse_trace(r.trace);
	EXPECT_TRUE(ipcmtest::crossings(all, true, "ipcm_anon").empty()) << r.trace;
	if (c.both_nodes_used) {
		std::vector<ipcmtest::Crossing> queued =
		    ipcmtest::crossings(all, false, "ipcm_anon");
		ASSERT_EQ(queued.size(), 1u) << r.trace;
		EXPECT_TRUE(queued[0].delivered || queued[0].dropped) << r.trace;
	} else {
		EXPECT_TRUE(all.empty()) << r.trace;
	}
	expect_no_buffer_held(ipcmtest::parse_report(r.err), 0);
	// The port core's set-up logs the pool's and the window's places.
	int set_up_lines = 0;
	for (const std::string &l : split_lines(r.out))
		set_up_lines += l.rfind("<info>[pool_get_param:", 0) == 0 ||
		                l.rfind("<info>[rtos_get_param:", 0) == 0;
	const bool set_up = set_up_lines == 2;
	EXPECT_EQ(set_up, c.both_nodes_used || !c.tail.empty()) << r.out;

	std::vector<std::string> lines = split_lines(r.out);
	if (c.tail.empty()) {
		EXPECT_EQ(r.out.find("[main:"), std::string::npos) << r.out;
		EXPECT_TRUE(ipcmtest::lines_with(r.out, "<err>").empty()) << r.out;
	} else {
		ASSERT_GE(lines.size(), c.tail.size()) << r.out;
		size_t first = lines.size() - c.tail.size();
		for (size_t i = 0; i < c.tail.size(); i++)
			EXPECT_TRUE(ipcmtest::line_matches(lines[first + i], c.tail[i][0],
			                                   c.tail[i][1], c.tail[i][2]))
			    << "want <" << c.tail[i][0] << ">[" << c.tail[i][1] << ":N]"
			    << c.tail[i][2] << "\n got " << lines[first + i];
		// main reports once, and nothing else failed.
		EXPECT_EQ(ipcmtest::lines_with(r.out, "<err>").size(), c.tail.size()) << r.out;
	}
}

const std::string missing_anon = "ipcm_send: cannot open /dev/ipcm_anon: No such file or "
                                 "directory (is the ipcm driver loaded?)";

const std::vector<std::string> anon_missing_tail[] = {
    {"err", "ipcm_anon_init", "open /dev/ipcm_anon fail. return:-1!"},
    {"err", "main", "======anon test ipcm_anon_init fail:-1."}};

INSTANTIATE_TEST_SUITE_P(
    Refusals, SendE2eStop,
    // A wrong word count is found with both nodes open: the set-up's lines
    // come first, then both nodes are closed and the status is 255.
    testing::Values(
        StopCase{"NoWord", {}, {}, {}, refusal("no words to send"), true},
        StopCase{"FourWords", {}, {"a", "b", "c", "d"}, {}, refusal("at most three words"), true},
        StopCase{
            "FiveWords", {}, {"a", "b", "c", "d", "e"}, {}, refusal("at most three words"), true},
        StopCase{"AnonNodeMissing",
                 {"--fail-open=anon"},
                 {"abc"},
                 {anon_missing_tail[0], anon_missing_tail[1]},
                 {missing_anon}},
        // The words are counted only after the channel is open.
        StopCase{"AnonNodeMissingFourWords",
                 {"--fail-open=anon"},
                 {"a", "b", "c", "d"},
                 {anon_missing_tail[0], anon_missing_tail[1]},
                 {missing_anon}},
        StopCase{"NoPoolBuffer",
                 {"--no-buffers"},
                 {"abc"},
                 {{"err", "main", "ipcm get buf fail."}},
                 {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A send the driver refuses: reported, the buffer goes back to the pool,
// the pause is still taken, and the exit status is 0. A driver's negative
// result reaches the program as the kernel returns it: -1 (with errno).

struct RefusedCase {
	const char *name;
	const char *fault;
	int result;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
	*os << c.name;
}

class SendE2eRefused : public testing::TestWithParam<RefusedCase>
{
};

TEST_P(SendE2eRefused, ReportsTheResultAndReturnsTheBuffer)
{
	const RefusedCase &c = GetParam();
	ipcmtest::Result r = ipcmtest::run_sim({c.fault, "--strict"}, sender, {"abc"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	expect_streams_apart(r);

	std::vector<std::string> errs = ipcmtest::lines_with(r.out, "<err>");
	ASSERT_EQ(errs.size(), 1u) << r.out;
	// "msg:%lx ret:%d": the descriptor's first word, port 2 in its low
	// byte and msg_id 0 / type 0 in the next; the reserved upper half is
	// the sender's own business.
	const std::string &line = errs[0];
	std::string head = "======ipcm_anon_send_msg send fail msg:";
	size_t at = line.find(head);
	ASSERT_TRUE(line.compare(0, 11, "<err>[main:") == 0 && at != std::string::npos) << line;
	unsigned long word = 0;
	int ret = 0;
	char tail = 0;
	ASSERT_EQ(std::sscanf(line.c_str() + at + head.size(), "%lx ret:%d%c", &word, &ret, &tail),
	          2)
	    << line;
	EXPECT_EQ(word & 0xffffu, 0x0002u) << line;
	EXPECT_EQ(ret, c.result) << line;

	// The driver did not take it: nothing crossed, and the buffer is back.
	EXPECT_TRUE(ipcmtest::parse_trace(r.trace).empty()) << r.trace;
	expect_no_buffer_held(ipcmtest::parse_report(r.err), 1);
	// The pause follows the send whatever its outcome.
	EXPECT_GE(r.seconds, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SendE2eRefused,
                         testing::Values(RefusedCase{"Default", "--fail-write=anon", -1},
                                         RefusedCase{"Busy", "--fail-write=anon:-16", -1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
