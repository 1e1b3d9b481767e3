// SPDX-License-Identifier: MIT
//
// ipcm_sim --replay as a user runs it: a capture made under the simulator
// (--trace-format=jsonl) replays against the same program with no
// divergence; planted changes in a capture are reported as exactly those
// divergences; a capture that cannot be read is refused with its line.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

using ipcmtest::has_line;
using ipcmtest::lines_with;
using ipcmtest::split_lines;

// Captures are handled here as plain text: capture() records a run as JSON lines, a test keeps or
// edits those lines, and replay() writes them to a scratch file and starts a program against it.
// The round-trip cases replay the text untouched and expect zero divergences, while the planted
// cases alter chosen outbound lines and expect matching counts and exit status 123. A last group
// skips recording: it builds small captures from a fixed header and one inbound line, and expects
// status 125 with the program not started. Where a recording is compared with a replay, both runs
// need the same program and arguments, since messages are matched against what the program sends
// again.
const std::string sender = IPCM_E2E_SEND;
const std::string exercise = IPCM_E2E_EXERCISE;

// A capture of `program` run under the simulator with `sim_options`.
std::string capture(const std::vector<std::string> &sim_options, const std::string &program,
                    const std::vector<std::string> &args)
{
	// The format option goes last, after the caller's own options, so the text returned is JSON
	// lines with the capture header first. A failed run is recorded without stopping the test, and
	// the trace is returned even then, so callers assert on line counts before they index into it.
	std::vector<std::string> o = sim_options;
	o.push_back("--trace-format=jsonl");
	ipcmtest::Result r = ipcmtest::run_sim(o, program, args);
	EXPECT_EQ(r.status, 0) << r.err;
	return r.trace;
}

void write_file(const std::string &path, const std::string &text)
{
	// The temporary stream is destroyed at the end of this statement, which flushes and closes the
	// file. The simulator, started afterwards, therefore reads the complete text.
	std::ofstream(path) << text;
}

// ipcm_sim --replay=FILE [options] -- program args, FILE holding `text`.
ipcmtest::Result replay(const std::string &text, const std::vector<std::string> &sim_options,
                        const std::string &program, const std::vector<std::string> &args)
{
	// The scratch object has to stay in scope until run_sim returns, because the simulator opens
	// the file by its path. The name capture.jsonl matters too: the refusal cases look for it in
	// the message and compare what follows.
	ipcmtest::Scratch scratch;
	const std::string path = scratch.file("capture.jsonl");
	write_file(path, text);
	std::vector<std::string> o = {"--replay=" + path};
	o.insert(o.end(), sim_options.begin(), sim_options.end());
	ipcmtest::Result r = ipcmtest::run_sim(o, program, args, false);
	return r;
}

// True when a line of `text` begins with `head`.
bool has_line_starting(const std::string &text, const std::string &head)
{
	// rfind with position 0 can match only at the start of the line, so text in the middle does
	// not count and the search does not run on through long lines.
	for (const std::string &l : split_lines(text))
		if (l.rfind(head, 0) == 0)
			return true;
	return false;
}

size_t count_of(const std::vector<std::string> &lines, const std::string &part)
{
	// Counts lines, not occurrences: the comparison adds 0 or 1 for a line, however often the part
	// stands in it.
	size_t n = 0;
	for (const std::string &l : lines)
		n += l.find(part) != std::string::npos;
	return n;
}

// ---------------------------------------------------------------------------
// Round trips: capture, replay, check.

struct RoundTrip {
	// Becomes the last part of the test's name, so it has to be unique in the suite and made of
	// characters GoogleTest accepts there.
	const char *name;
	// These options belong to the recording only. In the replay the capture itself takes the
	// companion core's place, and --play together with --replay is refused.
	std::vector<std::string> record_options; // the companion core's side, recorded
	std::string program;
	std::vector<std::string> args;
	std::vector<std::string> replay_options;
	// Null when the program prints no closing line to look for; the test then skips that check.
	const char *program_line; // on the program's standard error, when it has one
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by its name in
// failure messages, in place of a dump of the struct's bytes.
void PrintTo(const RoundTrip &c, std::ostream *os)
{
	*os << c.name;
}

class ReplayRoundTrip : public testing::TestWithParam<RoundTrip>
{
};

TEST_P(ReplayRoundTrip, ReplaysTheCaptureWithNoDivergence)
{
	const RoundTrip &c = GetParam();
	const std::string text = capture(c.record_options, c.program, c.args);
	std::vector<std::string> lines = split_lines(text);
	// The smallest useful capture is the header and one descriptor.
	ASSERT_GE(lines.size(), 2u) << text;
	const size_t in = count_of(lines, "\"direction\":\"in\"");
	const size_t out = count_of(lines, "\"direction\":\"out\"");
	// The extra 1 is the header: the remaining lines each have to be one inbound or one outbound
	// descriptor. With 3 in and 5 out the capture has 9 lines.
	EXPECT_EQ(in + out + 1, lines.size()) << text;
	// Without outbound messages the replay check would have nothing to compare and would pass for
	// no reason, so the test stops here.
	ASSERT_GT(out, 0u);

	// --strict turns accounting violations into a failing status, and --replay-check does the same
	// for divergences, so the status 0 below covers both.
	std::vector<std::string> o = {"--strict", "--replay-check"};
	o.insert(o.end(), c.replay_options.begin(), c.replay_options.end());
	ipcmtest::Result r = replay(text, o, c.program, c.args);
	EXPECT_EQ(r.status, 0) << r.err;
	if (c.program_line) {
		EXPECT_TRUE(has_line(r.err, c.program_line)) << r.err;
	}
	// Only the beginning is compared, since what follows depends on the run. The same number
	// stands twice: the replay has to hand over as many inbound descriptors as were recorded.
	EXPECT_TRUE(has_line_starting(r.err, "ipcm_sim: replay: " + std::to_string(in) + " of " +
	                                         std::to_string(in) + " inbound descriptors of "))
	    << r.err;
	// The whole line is built from the one count of outbound lines. With 5 of them it reads 5
	// matched, 0 missing, 0 extra, 0 differing, 5 in the capture and 5 sent, so a message lost on
	// either side breaks the match.
	const std::string counts = "ipcm_sim: replay-check: " + std::to_string(out) +
	                           " matched, 0 missing, 0 extra, 0 differing (" +
	                           std::to_string(out) + " outbound in the capture, " +
	                           std::to_string(out) + " sent by the program)";
	EXPECT_TRUE(has_line(r.err, counts)) << r.err;
	EXPECT_TRUE(has_line(r.err, "ipcm_sim: replay-check: no divergence")) << r.err;
	ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	EXPECT_TRUE(rep.clean) << r.err;
	// The program must also have given back the buffers that the replay handed to it.
	EXPECT_EQ(rep.held, 0u) << r.err;
}

// The cases differ in how the replay is paced as well as in the program: default timing,
// --replay-asap and --replay-speed=4 must lead to the same result. RecvLoopPayload leaves payload
// bytes 0 to 7 out of the comparison, because a time stamp differs between the recording and the
// replay.
INSTANTIATE_TEST_SUITE_P(
    Programs, ReplayRoundTrip,
    testing::Values(RoundTrip{"Sender", {}, sender, {"hello", "world"}, {}, nullptr},
                    RoundTrip{"AnonExercises",
                              {"--play=anon-exercises"},
                              exercise,
                              {"--log-level", "0", "--require-echo", "anon-all"},
                              {"--no-console", "--replay-asap"},
                              "anon-all: ok"},
                    RoundTrip{"RecvLoopPayload",
                              {"--play=recv-loop-payload"},
                              exercise,
                              {"--log-level", "0", "--mode", "payload", "recv-msg-loop"},
                              {"--replay-ignore=0-7"}, // the reply's time stamp
                              "recv-msg-loop: ok"},
                    RoundTrip{"RecvLoopDescriptor",
                              {"--play=recv-loop-descriptor"},
                              exercise,
                              {"--log-level", "0", "--mode", "descriptor", "recv-msg-loop"},
                              {"--replay-speed=4"},
                              "recv-msg-loop: ok"}),
    [](const testing::TestParamInfo<RoundTrip> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Planted divergences: in a capture of the anonymous buffer sender, one
// payload byte changed, one message dropped and one added.

// The line of the nth (from 0) outbound descriptor.
size_t nth_out(const std::vector<std::string> &lines, size_t nth)
{
	// The countdown sits behind the && so that it moves on outbound lines only; inbound lines and
	// the header leave it alone. For nth = 2 the first two outbound lines lower it to 0 and the
	// third is returned. The index is valid only until lines are added or removed. When there are
	// too few, the test is marked failed and 0, the header's index, is returned.
	for (size_t i = 0; i < lines.size(); i++)
		if (lines[i].find("\"direction\":\"out\"") != std::string::npos && nth-- == 0)
			return i;
	ADD_FAILURE() << "no such outbound line";
	return 0;
}

// The three edits go from the front of the capture to the back, and an index is looked up again
// after each removal, because erasing shifts the lines behind it.
TEST(ReplayCheck, ReportsAChangedADroppedAndAnAddedMessage)
{
	const std::vector<std::string> args = {"--log-level", "0", "--settle", "500",
	                                       "anon-send-msg"};
	std::vector<std::string> lines =
	    split_lines(capture({"--play=anon-exercises"}, exercise, args));
	// The message numbers expected below assume exactly 100 outbound messages, so any other
	// capture stops the test before it is edited.
	ASSERT_EQ(count_of(lines, "\"direction\":\"out\""), 100u);

	// The 11th: its 6th payload byte (the fill byte) becomes 0xee.
	std::string &changed = lines[nth_out(lines, 10)];
	const size_t at = changed.find("\"payload\":\"");
	ASSERT_NE(at, std::string::npos);
	// The key with its quotes and colon is 11 characters long, and a byte takes two hex digits, so
	// offset 11 + 10 is the payload byte with index 5. The old value is kept for the expected
	// report.
	const std::string fill = changed.substr(at + 11 + 10, 2);
	// If the fill were already ee, the edit would change nothing and the differing count could not
	// be 1.
	ASSERT_NE(fill, "ee") << changed;
	changed.replace(at + 11 + 10, 2, "ee");
	// The 41st is dropped.
	lines.erase(lines.begin() + long(nth_out(lines, 40)));
	// One the program never sends, after the 70th of the rest.
	const size_t after = nth_out(lines, 69);
	// The text up to the first comma holds the opening brace and the time, so it can start the new
	// line as it is. Reusing the time of the line before keeps the times from going back, which
	// the reader would refuse.
	const std::string time = lines[after].substr(0, lines[after].find(','));
	lines.insert(lines.begin() + long(after) + 1,
	             time + ",\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":"
	                    "\"0989000007000000\"}");
	std::string text;
	for (const std::string &l : lines)
		text += l + "\n";

	ipcmtest::Result r = replay(text, {"--replay-check", "--no-console"}, exercise, args);
	// 123 is the status for divergences found by --replay-check; the program itself succeeded, as
	// the next check shows.
	EXPECT_EQ(r.status, 123) << r.err;
	EXPECT_TRUE(has_line(r.err, "anon-send-msg: ok")) << r.err;
	// The capture still has 100 outbound lines: one went and one came. Of the 99 that stem from
	// the program one was altered, which leaves 98 matched. The program sent its 100 as before, so
	// the dropped one shows up as extra.
	EXPECT_TRUE(has_line(r.err, "ipcm_sim: replay-check: 98 matched, 1 missing, 1 extra, 1 "
	                            "differing (100 outbound in the capture, 100 sent by the "
	                            "program)"))
	    << r.err;
	// Lines in the file are numbered from 1 and the vector from 0, hence the + 1 for the changed
	// line. The added line went in at index after + 1, which is line after + 2. The dropped
	// message has no capture line, so it is named by the program's own count, 41. Its entry stops
	// at "buffer " because the text behind that is not fixed here.
	const std::vector<std::string> found = {
	    "ipcm_sim: replay-check: differing: capture line " +
	        std::to_string(nth_out(lines, 10) + 1) +
	        ", the program's message 11 on anon: payload byte 5: 0xee in the capture, 0x" +
	        fill + " from the program",
	    "ipcm_sim: replay-check: extra: the program's message 41 on anon: anon port 2 msg 40 "
	    "buffer ",
	    "ipcm_sim: replay-check: missing: capture line " + std::to_string(after + 2) +
	        ": anon port 9 msg 9 param 0x00000007 (7)"};
	// Counts the reported divergences by their opening words, so that a fourth one, unrelated to
	// the edits, would fail the test even though the three expected ones are there.
	size_t divergences = 0;
	for (const std::string &l : split_lines(r.err))
		for (const char *kind : {"differing: ", "extra: ", "missing: "})
			divergences +=
			    l.rfind(std::string("ipcm_sim: replay-check: ") + kind, 0) == 0;
	EXPECT_EQ(divergences, 3u) << r.err;
	for (const std::string &want : found)
		EXPECT_TRUE(has_line_starting(r.err, want)) << want << "\n" << r.err;
	// The changed byte, shown in hex where the payloads differ.
	std::string row = "ipcm_sim: replay-check:   payload 0000 capture:";
	// The first 16 payload bytes are the fill, except index 5, where the planted ee stands.
	for (int i = 0; i < 16; i++)
		row += " " + (i == 5 ? std::string("ee") : fill);
	EXPECT_TRUE(has_line(r.err, row)) << r.err;
}

// Each kind of divergence alone fails the run: the payload's last byte
// changed, a message the program never sends (missing), a message of the
// program's taken out of the capture (extra).
struct Divergence {
	const char *name;
	// Edits a copy of the shared capture in place. It may use assertions, which return from the
	// function on failure, so it has to return void.
	std::function<void(std::vector<std::string> &)> plant;
	const char *summary; // after "ipcm_sim: replay-check: "
};

void PrintTo(const Divergence &c, std::ostream *os)
{
	*os << c.name;
}

class ReplayCheckAlone : public testing::TestWithParam<Divergence>
{
protected:
	static const std::vector<std::string> &args()
	{
		// Recording and replay both take their arguments from here; if they differed, the program
		// could send other messages and the counts would no longer show the planted change alone.
		static const std::vector<std::string> a = {"--log-level", "0", "--settle", "500",
		                                           "anon-send-msg"};
		return a;
	}
	// One capture for every case.
	static const std::vector<std::string> &captured()
	{
		// The static is filled on first use, so the program is recorded once and later cases in
		// the same process reuse the lines. Nothing may modify them.
		static const std::vector<std::string> lines =
		    split_lines(capture({"--play=anon-exercises"}, exercise, args()));
		return lines;
	}
};

TEST_P(ReplayCheckAlone, FailsTheRun)
{
	std::vector<std::string> lines = captured();
	ASSERT_EQ(count_of(lines, "\"direction\":\"out\""), 100u);
	GetParam().plant(lines);
	std::string text;
	for (const std::string &l : lines)
		text += l + "\n";
	ipcmtest::Result r = replay(text, {"--replay-check", "--no-console"}, exercise, args());
	EXPECT_EQ(r.status, 123) << r.err;
	const std::string counts = std::string("ipcm_sim: replay-check: ") + GetParam().summary;
	EXPECT_TRUE(has_line(r.err, counts)) << r.err;
	// --quiet: of the replay's lines only the counts, that say why it failed.
	r = replay(text, {"--replay-check", "--no-console", "--quiet"}, exercise, args());
	EXPECT_EQ(r.status, 123) << r.err;
	std::vector<std::string> runner_lines;
	for (const std::string &l : split_lines(r.err))
		if (l.rfind("ipcm_sim: ", 0) == 0)
			runner_lines.push_back(l);
	EXPECT_EQ(runner_lines, std::vector<std::string>{counts}) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplayCheckAlone,
    testing::Values(
        Divergence{"LastPayloadByte",
                   [](std::vector<std::string> &lines) {
	                   std::string &l = lines[nth_out(lines, 20)];
	                   // The search starts behind the 11 characters of the key and its opening
	                   // quote, so it finds the quote that closes the payload.
	                   const size_t end = l.find("\"", l.find("\"payload\":\"") + 11);
	                   // A failed assertion here leaves the lambda only; the test goes on with an
	                   // unedited line and then fails on its status as well.
	                   ASSERT_NE(end, std::string::npos) << l;
	                   // The last two digits before the closing quote are the final byte. Choosing
	                   // ef when it already is ee guarantees a real change.
	                   l.replace(end - 2, 2, l.substr(end - 2, 2) == "ee" ? "ef" : "ee");
                   },
                   "99 matched, 0 missing, 0 extra, 1 differing (100 outbound in the "
                   "capture, 100 sent by the program)"},
        Divergence{"Missing",
                   [](std::vector<std::string> &lines) {
	                   // The added line follows the 50th outbound one and copies its time, so the
	                   // order of times holds. The program's 100 messages still match, and the
	                   // capture now has 101.
	                   const size_t after = nth_out(lines, 49);
	                   const std::string time = lines[after].substr(0, lines[after].find(','));
	                   lines.insert(lines.begin() + long(after) + 1,
	                                time + ",\"node\":\"anon\",\"direction\":\"out\","
	                                       "\"descriptor\":\"0989000007000000\"}");
                   },
                   "100 matched, 1 missing, 0 extra, 0 differing (101 outbound in the "
                   "capture, 100 sent by the program)"},
        Divergence{"Extra",
                   [](std::vector<std::string> &lines) {
	                   // Removing the 61st outbound line leaves 99 in the capture, all of them
	                   // matched, and one message of the program without a counterpart.
	                   lines.erase(lines.begin() + long(nth_out(lines, 60)));
                   },
                   "99 matched, 0 missing, 1 extra, 0 differing (99 outbound in the "
                   "capture, 100 sent by the program)"}),
    [](const testing::TestParamInfo<Divergence> &i) { return std::string(i.param.name); });

// The program's own failure wins over a divergence.
TEST(ReplayCheck, TheProgramsFailureComesFirst)
{
	// The capture holds one message, but the replay starts the sender without arguments, so it
	// fails with 255 and sends nothing. The missing message alone would give 123; the test shows
	// that the program's status is kept while the divergence is still reported.
	const std::string text = capture({}, sender, {"hello"});
	ipcmtest::Result r = replay(text, {"--replay-check"}, sender, {});
	EXPECT_EQ(r.status, 255) << r.err;
	EXPECT_TRUE(has_line(r.err, "ipcm_sim: replay-check: 0 matched, 1 missing, 0 extra, 0 "
	                            "differing (1 outbound in the capture, 0 sent by the program)"))
	    << r.err;
}

// ---------------------------------------------------------------------------
// Captures that are refused before the program starts.

const std::string header =
    "{\"format\":\"ipcm-capture\",\"version\":1,\"tool\":\"test\",\"window_addr\":2667577344,"
    "\"window_size\":4194304,\"pool_addr\":2669674496,\"pool_size\":1048576,\"pos_offset\":"
    "256}\n";
// A valid inbound message: its payload is the two bytes of "hi". The refusal cases rely on its
// time 10, its port 5 and its length. It ends in a newline, as the header does, so lines can be
// joined directly.
const std::string hi_line = "{\"time_us\":10,\"node\":\"anon\",\"direction\":\"in\","
                            "\"descriptor\":\"0501000000002000\",\"port\":5,\"payload\":"
                            "\"6869\"}\n";

// The header with one field of the layout given anew ("\"window_size\":1").
std::string with_layout(const std::string &field)
{
	// The key is cut out with its quotes and its colon, then replaced together with the old value,
	// which ends at the next comma or, for the last field, at the closing brace. The field has to
	// exist in the header; otherwise the position is npos and replace() throws.
	const std::string key = field.substr(0, field.find(':') + 1);
	std::string h = header;
	size_t at = h.find(key), end = h.find_first_of(",}", at);
	return h.replace(at, end - at, field);
}

struct Refused {
	const char *name;
	std::string text;
	// Compared to the end of the line. It starts with the line number between colons, or with a
	// colon and a blank when no line can be blamed.
	std::string why; // after "FILE"
};

void PrintTo(const Refused &c, std::ostream *os)
{
	*os << c.name;
}

class ReplayRefuses : public testing::TestWithParam<Refused>
{
};

TEST_P(ReplayRefuses, TheCaptureNamingTheLine)
{
	const Refused &c = GetParam();
	ipcmtest::Result r = replay(c.text, {}, sender, {"hi"});
	// 125 is the runner's own failure, as opposed to a status of the program.
	EXPECT_EQ(r.status, 125) << r.err;
	std::vector<std::string> lines = split_lines(r.err);
	ASSERT_FALSE(lines.empty());
	// The complaint has to be the first thing printed. The directory in front of the file name
	// changes from run to run, so the line is checked in two pieces, before and after the path.
	const std::string &l = lines[0];
	const std::string head = "ipcm_sim: --replay: ";
	ASSERT_EQ(l.substr(0, head.size()), head) << r.err;
	const size_t file_end = l.find("capture.jsonl");
	ASSERT_NE(file_end, std::string::npos) << l;
	// 13 is the length of "capture.jsonl".
	EXPECT_EQ(l.substr(file_end + 13), c.why) << l;
	// The sender's text would appear as a console line if the program had been started.
	EXPECT_TRUE(lines_with(r.err, "[rtos console]").empty()) << "the program ran: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Captures, ReplayRefuses,
    testing::Values(
        Refused{"NewerVersion",
                "{\"format\":\"ipcm-capture\",\"version\":3,\"window_addr\":0}\n" + hi_line,
                ":1: capture format version 3 is newer than this reader's (2); read it with "
                "a newer ipcm"},
        Refused{"StartNotATime",
                "{\"format\":\"ipcm-capture\",\"version\":2,\"start_utc\":\"2026-12-18 "
                "23:24:02\"}\n" +
                    hi_line,
                ":1: \"start_utc\" is not a time from 1970 to 9999 such as "
                "\"2026-12-18T23:24:02.123456Z\""},
        Refused{"QueuedAfterRead",
                header + "{\"time_us\":10,\"queued_us\":11,\"node\":\"anon\",\"direction\":"
                         "\"in\",\"descriptor\":\"0581000001000000\"}\n",
                ":2: \"queued_us\" 11 is after \"time_us\" 10"},
        Refused{"DroppedOutbound",
                header + "{\"time_us\":10,\"node\":\"anon\",\"direction\":\"out\","
                         "\"descriptor\":\"0581000001000000\",\"dropped\":true}\n",
                ":2: \"dropped\" on a descriptor the application core sent"},
        Refused{"MalformedLine", header + hi_line + "{\"time_us\":20,\"node\":\"anon\"\n",
                ":3: column 28: the line ends where '}' belongs"},
        Refused{"NotACapture", hi_line,
                ":1: not an ipcm capture: the first line has no \"format\": \"ipcm-capture\""},
        Refused{"FieldAgainstDescriptor",
                header + "\n{\"time_us\":10,\"node\":\"anon\",\"direction\":\"in\","
                         "\"descriptor\":\"0501000000002000\",\"port\":6}\n",
                ":3: \"port\" is 6 but the descriptor says 5"},
        Refused{"ShortPayload",
                header + "{\"time_us\":10,\"node\":\"anon\",\"direction\":\"in\","
                         "\"descriptor\":\"0501000000002000\",\"payload\":\"68\"}\n",
                ":2: \"payload\" holds 1 bytes but the descriptor's len is 2"},
        Refused{"TimeGoesBack",
                header + hi_line +
                    "{\"time_us\":9,\"node\":\"anon\",\"direction\":\"out\","
                    "\"descriptor\":\"0581000001000000\"}\n",
                ":3: \"time_us\" 9 goes back from the line before (10)"},
        Refused{"TextAfterTheObject", header + hi_line.substr(0, hi_line.size() - 1) + " x\n",
                ":2: column 105: text after the object"},
        Refused{"TimeBeyondTheRange",
                header + "{\"time_us\":18446744073709551615,\"node\":\"anon\","
                         "\"direction\":\"in\",\"descriptor\":\"0501000000002000\"}\n",
                ":2: \"time_us\" is not a whole number 0..1000000000000000"},
        // The header's layout, refused as the same layout given by the
        // options is.
        Refused{"WindowOfSizeZero", with_layout("\"window_size\":0") + hi_line,
                ":1: the header's layout: window_size: the window's size is 0"},
        Refused{"PoolOutsideTheWindow", with_layout("\"window_size\":1") + hi_line,
                ":1: the header's layout: pool_addr,pool_size 0x9F200000,0x100000: the pool "
                "must lie inside the window (0x9F000000,0x1)"},
        Refused{"PositionZeroOutsideThePool", with_layout("\"pos_offset\":1048576") + hi_line,
                ":1: the header's layout: pos_offset 0x100000: position 0 must lie inside the "
                "pool (size 0x100000)"},
        Refused{"Empty", "", ": empty: no capture header"}),
    [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

// Options that go only with --replay, or not with it.
TEST(ReplayOptions, CombinationsThatDoNotGoTogetherAreRefused)
{
	// The capture itself is valid, so a refusal can come only from the options.
	const std::string text = header + hi_line;
	// The last entry adds --replay-check so that the reversed range is what is wrong; the entry
	// before it has a good range but lacks --replay-check.
	const std::vector<std::vector<std::string>> refused = {
	    {"--replay-speed=0"},
	    {"--replay-speed=fast"},
	    {"--replay-speed=2", "--replay-asap"},
	    {"--play=anon-exercises"},
	    {"--pool=0x9F200000,0x1000"},
	    {"--trace-format=xml"},
	    {"--replay-ignore=0-7"},
	    {"--replay-check", "--replay-ignore=7-0"}};
	for (const std::vector<std::string> &o : refused) {
		ipcmtest::Result r = replay(text, o, sender, {"hi"});
		EXPECT_EQ(r.status, 125) << o.back() << ": " << r.err;
		EXPECT_TRUE(lines_with(r.err, "[rtos console]").empty()) << r.err;
	}
	// Calls run_sim directly because replay() would add --replay=FILE, the very option that has to
	// be absent here.
	ipcmtest::Result r = ipcmtest::run_sim({"--replay-check"}, sender, {"hi"}, false);
	EXPECT_EQ(r.status, 125) << r.err;
	EXPECT_NE(r.err.find("go with --replay=FILE"), std::string::npos) << r.err;
}

} // namespace
