// SPDX-License-Identifier: MIT
//
// The exercise runner under ipcm_sim, with the companion core playing its
// side: the anonymous pattern senders answered and validated, corrupted
// answers caught by the validating handler, and the message-channel
// receive loop in both read modes, traced in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ipcm_exercise.h"
#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

using ipcmtest::split_lines;

const std::string runner = IPCM_E2E_EXERCISE;

// Payload sizes of the anonymous buffer sender, pass i taking entry i mod 15.
const unsigned sizes[] = {32, 60, 64, 80, 120, 128, 200, 256, 300, 500, 512, 600, 800, 1000, 1024};

std::string fmt(const char *f, unsigned a, unsigned b)
{
	char buf[160];
	std::snprintf(buf, sizeof buf, f, a, b);
	return buf;
}

void expect_no_buffer_held(const ipcmtest::Report &rep)
{
	ASSERT_TRUE(rep.accounts) << "no pool accounts in the report";
	EXPECT_EQ(rep.returned, rep.taken);
	EXPECT_EQ(rep.held, 0u);
	EXPECT_TRUE(rep.clean);
	EXPECT_TRUE(rep.violations.empty()) << rep.violations.front();
}

// What a crossing carries, for comparing what went out with what came back.
using Content = std::tuple<unsigned, unsigned, bool, uint32_t, std::string>;

Content content(const ipcmtest::Crossing &c)
{
	return {c.port, c.msg_id, c.is_param, c.is_param ? c.param : 0, c.payload};
}

TEST(ExerciseE2e, AnonymousExercisesValidateAll355Messages)
{
	ipcmtest::Result r = ipcmtest::run_sim({"--strict", "--play=anon-exercises"}, runner,
	                                       {"--require-echo", "anon-all"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "anon-all: 355 received, 0 failed")) << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "anon-all: ok")) << r.err;
	EXPECT_TRUE(ipcmtest::lines_with(r.out, "<err>").empty()) << r.out;
	// The validating handler saw each message once.
	EXPECT_EQ(ipcmtest::lines_with(r.out, "<info>[_anon_msg_process:").size(), 355u);
	ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	expect_no_buffer_held(rep);
	EXPECT_EQ(rep.taken, 100u); // one buffer per buffer message

	std::vector<ipcmtest::Crossing> all = ipcmtest::parse_trace(r.trace);
	std::vector<ipcmtest::Crossing> out = ipcmtest::crossings(all, true, "ipcm_anon");
	std::vector<ipcmtest::Crossing> back = ipcmtest::crossings(all, false, "ipcm_anon");
	ASSERT_EQ(out.size(), 355u);
	EXPECT_EQ(back.size(), 355u);
	EXPECT_EQ(all.size(), out.size() + back.size());

	// What the senders put on the wire: 100 buffer messages to port 2, then
	// the parameter sweep over ports 2, 17, ... 242 and msg_ids 0, 9, ... 126.
	for (unsigned i = 0; i < 100; i++) {
		const ipcmtest::Crossing &c = out[i];
		SCOPED_TRACE("buffer message " + std::to_string(i));
		EXPECT_FALSE(c.is_param);
		EXPECT_EQ(c.port, 2u);
		EXPECT_EQ(c.msg_id, i);
		EXPECT_TRUE(c.flushed);
		EXPECT_EQ(c.len, sizes[i % 15]);
		EXPECT_EQ(c.payload, std::string(c.len, char(i + IPCM_EXERCISE_FILL_ADDEND)));
	}
	size_t k = 100;
	for (unsigned p = 2; p <= 254; p += 15)
		for (unsigned m = 0; m <= 126 && k < out.size(); m += 9, k++) {
			const ipcmtest::Crossing &c = out[k];
			SCOPED_TRACE(fmt("parameter message port %u msg_id %u", p, m));
			EXPECT_TRUE(c.is_param);
			EXPECT_EQ(c.port, p);
			EXPECT_EQ(c.msg_id, m);
			EXPECT_EQ(c.param, IPCM_EXERCISE_PATTERN_BASE + p + m);
		}
	EXPECT_EQ(k, 355u);

	// The companion core sent every message back as it came.
	std::vector<Content> sent, answered;
	for (const ipcmtest::Crossing &c : out)
		sent.push_back(content(c));
	for (const ipcmtest::Crossing &c : back)
		answered.push_back(content(c));
	std::sort(sent.begin(), sent.end());
	std::sort(answered.begin(), answered.end());
	EXPECT_TRUE(sent == answered);
}

// ---------------------------------------------------------------------------
// A corrupted answer: one err line from the validating handler, and the
// runner fails.

// A routine during which an err line was logged fails, even though its own
// result is 0 as specified: every pass of msg-init-loop without /dev/ipcm
// logs the failed open and the routine's line. The lines themselves reach
// standard output unchanged.
struct ErrLineCase {
	const char *name;
	std::vector<std::string> sim_options;
	int status;
	const char *summary;
	size_t err_lines;
};

void PrintTo(const ErrLineCase &c, std::ostream *os)
{
	*os << c.name;
}

class ExerciseE2eErrLines : public testing::TestWithParam<ErrLineCase>
{
};

TEST_P(ExerciseE2eErrLines, DecideTheRoutinesOutcome)
{
	const ErrLineCase &c = GetParam();
	ipcmtest::Result r = ipcmtest::run_sim(c.sim_options, runner, {"msg-init-loop"}, false);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, c.summary)) << r.err;
	const std::vector<std::string> errs = ipcmtest::lines_with(r.out, "<err>");
	EXPECT_EQ(errs.size(), c.err_lines) << r.out;
	if (c.err_lines != 0) {
		ASSERT_GE(errs.size(), 2u);
		EXPECT_TRUE(ipcmtest::line_matches(errs[0], "err", "ipcm_msg_init",
		                                   "open /dev/ipcm fail. return:-1!"))
		    << errs[0];
		EXPECT_TRUE(ipcmtest::line_matches(errs[1], "err", "test_msg_init_loop",
		                                   "UT IPCM ipcm_msg_init fail:-1."))
		    << errs[1];
	}
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExerciseE2eErrLines,
    testing::Values(ErrLineCase{"Clean", {}, 0, "msg-init-loop: ok, result 0", 0},
                    // A node that cannot be opened: the driver is missing.
                    ErrLineCase{"FailedOpens",
                                {"--fail-open=msg"},
                                3,
                                "msg-init-loop: FAILED, result 0, 200 err lines",
                                200}),
    [](const testing::TestParamInfo<ErrLineCase> &i) { return std::string(i.param.name); });

struct CorruptCase {
	const char *name;
	const char *corrupt;
	const char *routine;
	unsigned sent;
	std::string line; // the handler's err line
};

void PrintTo(const CorruptCase &c, std::ostream *os)
{
	*os << c.name;
}

class ExerciseE2eCorrupt : public testing::TestWithParam<CorruptCase>
{
};

TEST_P(ExerciseE2eCorrupt, FailsTheRunWithTheHandlersLine)
{
	const CorruptCase &c = GetParam();
	ipcmtest::Result r = ipcmtest::run_sim({"--play=anon-exercises", c.corrupt}, runner,
	                                       {"--require-echo", c.routine}, false);
	EXPECT_EQ(r.status, 1) << r.err;
	std::vector<std::string> errs = ipcmtest::lines_with(r.out, "<err>");
	ASSERT_EQ(errs.size(), 1u) << r.out;
	EXPECT_TRUE(ipcmtest::line_matches(errs[0], "err", "_anon_msg_process", c.line))
	    << "want " << c.line << "\n got " << errs[0];
	std::string routine = c.routine;
	EXPECT_TRUE(ipcmtest::has_line(r.err, routine + ": " + std::to_string(c.sent) +
	                                          " received, 1 failed"))
	    << r.err;
	// The handler's err line fails the routine beside its own count.
	EXPECT_TRUE(ipcmtest::has_line(r.err, routine + ": FAILED, 1 err line")) << r.err;
	// The corrupted buffer went back to the pool like every other.
	expect_no_buffer_held(ipcmtest::parse_report(r.err));
}

// "payload" inverts the first byte of the Nth message sent back, "param"
// adds one to its parameter. The 16th parameter message is port 17's first.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExerciseE2eCorrupt,
    testing::Values(
        CorruptCase{"FirstPayload", "--corrupt=payload", "anon-send-msg", 100,
                    fmt("======anon recv data fail, data_type(0), data[0](%x), except(%x)",
                        uint8_t(~(0 + IPCM_EXERCISE_FILL_ADDEND)), 0 + IPCM_EXERCISE_FILL_ADDEND)},
        CorruptCase{"ThirdPayload", "--corrupt=payload:3", "anon-send-msg", 100,
                    fmt("======anon recv data fail, data_type(0), data[0](%x), except(%x)",
                        uint8_t(~(2 + IPCM_EXERCISE_FILL_ADDEND)), 2 + IPCM_EXERCISE_FILL_ADDEND)},
        CorruptCase{"Param", "--corrupt=param:16", "anon-send-param", 255,
                    fmt("======anon recv data fail, data_type(1), data(%x) except(%x)",
                        IPCM_EXERCISE_PATTERN_BASE + 17 + 1, IPCM_EXERCISE_PATTERN_BASE + 17)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The receive loop on the message channel: 20 answers to port 1, each one
// confirmed by the companion core, and traffic traced both ways.

class ExerciseE2eRecvLoop : public testing::TestWithParam<const char *>
{
};

TEST_P(ExerciseE2eRecvLoop, AnswersTwentyAndTheTraceShowsBothDirections)
{
	std::string mode = GetParam();
	bool payload = mode == "payload";
	ipcmtest::Result r = ipcmtest::run_sim({"--strict", "--play=recv-loop-" + mode}, runner,
	                                       {"--mode", mode, "recv-msg-loop"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "recv-msg-loop: ok")) << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "ipcm_sim: recv loop (" + mode +
	                                          " mode): 20 of 20 replies confirmed"))
	    << r.err;
	EXPECT_TRUE(ipcmtest::lines_with(r.out, "<err>").empty()) << r.out;
	EXPECT_EQ(r.out.find("SELECT"), std::string::npos) << r.out;
	expect_no_buffer_held(ipcmtest::parse_report(r.err));

	std::vector<ipcmtest::Crossing> all = ipcmtest::parse_trace(r.trace);
	std::vector<ipcmtest::Crossing> replies = ipcmtest::crossings(all, true, "ipcm");
	std::vector<ipcmtest::Crossing> fed = ipcmtest::crossings(all, false, "ipcm");
	ASSERT_EQ(replies.size(), 20u) << r.trace;
	ASSERT_FALSE(fed.empty()) << r.trace;
	EXPECT_EQ(all.size(), replies.size() + fed.size()) << "traffic off the message channel";
	for (unsigned n = 0; n < 20; n++) {
		const ipcmtest::Crossing &c = replies[n];
		SCOPED_TRACE("reply " + std::to_string(n));
		EXPECT_EQ(c.port, 1u);
		if (payload) {
			EXPECT_FALSE(c.is_param);
			EXPECT_EQ(c.msg_id, n);
			EXPECT_EQ(c.len, unsigned(IPCM_EXERCISE_REPLY_LEN));
			EXPECT_TRUE(c.flushed);
		} else {
			EXPECT_TRUE(c.is_param);
			EXPECT_EQ(c.msg_id, n + 64);
			EXPECT_EQ(c.param, IPCM_EXERCISE_REPLY_BASE + n);
		}
	}
	if (payload) {
		// Buffer messages, some longer than one piece of the reader.
		bool long_one = false;
		for (const ipcmtest::Crossing &c : fed) {
			EXPECT_FALSE(c.is_param);
			long_one = long_one || c.len > IPCM_EXERCISE_RECV_PIECE;
		}
		EXPECT_TRUE(long_one);
	} else {
		// Each descriptor read is printed, then answered.
		ASSERT_EQ(fed.size(), 20u);
		std::vector<std::string> lines = split_lines(r.out);
		std::vector<std::string> printed;
		for (size_t i = 0; i + 4 < lines.size(); i++)
			if (lines[i] == "Recv msg:")
				printed.push_back(lines[i + 1] + lines[i + 2] + lines[i + 3] +
				                  lines[i + 4]);
		ASSERT_EQ(printed.size(), 20u) << r.out;
		for (unsigned n = 0; n < 20; n++) {
			const ipcmtest::Crossing &c = fed[n];
			EXPECT_TRUE(c.is_param);
			char want[128];
			std::snprintf(want, sizeof want,
			              "\tport_id(%u)\tmsg_id(%u)\tfunc_type(1)\tparam(%x)", c.port,
			              c.msg_id, c.param);
			EXPECT_EQ(printed[n], want);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, ExerciseE2eRecvLoop, testing::Values("payload", "descriptor"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
