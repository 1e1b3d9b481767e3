// SPDX-License-Identifier: MIT
//
// The exercise runner and the sender as a user starts them, here on a
// machine without the driver: usage, option errors, and the failures of a
// missing device node. (Runs against the simulated driver go through the
// ipcm_sim runner.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "log_lines.hpp"

namespace
{

// Either node counts as a driver being there. The tests that expect failed opens skip themselves
// in that case, since their exact messages would not appear.
bool driver_present()
{
	return access("/dev/ipcm_core", F_OK) == 0 || access("/dev/ipcm_anon", F_OK) == 0;
}

TEST(ExerciseRunner, HelpNamesEveryRoutine)
{
	ipcmtest::Result r = ipcmtest::run_program(IPCM_EXERCISE_RUNNER, {"--help"});
	EXPECT_EQ(r.status, 0);
	// rfind with position 0 can match only at the very start, so nothing may be printed ahead of
	// the usage line.
	EXPECT_EQ(r.out.rfind("Usage: ipcm_exercise", 0), 0u) << r.out;
	for (const char *name : {"msg-init-loop", "msg-get-buff-loop", "get-buff", "common",
	                         "send-msg", "recv-msg-loop", "anon-send-msg", "anon-send-param",
	                         "anon-all", "--log-level", "--mode"})
		EXPECT_NE(r.out.find(name), std::string::npos) << name;
}

// A command line the runner must refuse, and a part of the message it must print to standard
// error.
struct UsageCase {
	std::vector<std::string> args;
	const char *message;
};

class ExerciseRunnerUsage : public testing::TestWithParam<UsageCase>
{
};

TEST_P(ExerciseRunnerUsage, IsRefusedWithStatusTwo)
{
	ipcmtest::Result r = ipcmtest::run_program(IPCM_EXERCISE_RUNNER, GetParam().args);
	EXPECT_EQ(r.status, 2);
	// Standard output stays empty; the message and the pointer to --help both go to standard
	// error.
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("--help"), std::string::npos);
}

// The last two cases are one past what 8 and 32 bits can hold: 256 for the msg_id and 4294967296
// for the count. The first case passes no arguments at all.
INSTANTIATE_TEST_SUITE_P(
    Errors, ExerciseRunnerUsage,
    testing::Values(UsageCase{{}, "no routine given"},
                    UsageCase{{"bogus"}, "unknown routine 'bogus'"},
                    UsageCase{{"get-buff", "bogus"}, "unknown routine 'bogus'"},
                    UsageCase{{"--frob"}, "unknown option '--frob'"},
                    UsageCase{{"--log-level"}, "--log-level needs a number"},
                    UsageCase{{"--log-level", "x", "get-buff"}, "--log-level needs a number"},
                    UsageCase{{"--mode", "fast", "recv-msg-loop"}, "unknown mode 'fast'"},
                    UsageCase{{"--msg-id", "256", "send-msg"}, "--msg-id needs"},
                    UsageCase{{"--count", "4294967296", "send-msg"}, "--count needs"}),
    [](const auto &info) {
	    // Test names must be unique and may hold only letters, digits and underscores. The index
	    // keeps them apart, and other characters become underscores: case 4, --log-level, is named
	    // case4__log_level.
	    std::string n = "case" + std::to_string(info.index);
	    for (const auto &a : info.param.args)
		    for (char ch : a)
			    n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
	    return n;
    });

TEST(ExerciseRunner, FailsWithoutTheDriver)
{
	if (driver_present())
		GTEST_SKIP() << "this machine has the driver";
	// Two routines in one run, to show that the failure of the first does not keep the second from
	// running.
	ipcmtest::Result r =
	    ipcmtest::run_program(IPCM_EXERCISE_RUNNER, {"get-buff", "msg-init-loop"});
	EXPECT_EQ(r.status, 3);
	EXPECT_TRUE(ipcmtest::has_line(r.err, "ipcm_exercise: cannot open /dev/ipcm_core: No such "
	                                      "file or directory (is the ipcm driver loaded?)"))
	    << r.err;
	EXPECT_NE(r.err.find("get-buff: FAILED, ipcm_port_common_init returned -1"),
	          std::string::npos)
	    << r.err;
	// msg-init-loop needs no port core and returns 0, but each of its 100
	// passes logs the failed open and the routine's own line: 200 err lines.
	EXPECT_NE(r.err.find("msg-init-loop: FAILED, result 0, 200 err lines"), std::string::npos)
	    << r.err;
	// Log lines go to standard output, the runner's summary to standard error. These are the
	// routine's own 100 of the 200 err lines.
	EXPECT_EQ(ipcmtest::count_lines(r.out, "err", "test_msg_init_loop",
	                                "UT IPCM ipcm_msg_init fail:-1."),
	          100);
}

TEST(ExerciseRunner, LogLevelZeroSilencesTheLog)
{
	if (driver_present())
		GTEST_SKIP() << "this machine has the driver";
	// The opens fail here as well, but at level 0 no err line is logged. The routine's own result
	// is 0, so nothing is left to fail it and the runner reports ok.
	ipcmtest::Result r =
	    ipcmtest::run_program(IPCM_EXERCISE_RUNNER, {"--log-level", "0", "msg-init-loop"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "msg-init-loop: ok, result 0\n");
}

TEST(Sender, StopsWhenTheAnonymousNodeCannotBeOpened)
{
	if (driver_present())
		GTEST_SKIP() << "this machine has the driver";
	ipcmtest::Result r = ipcmtest::run_program(IPCM_SEND_PROGRAM, {"hello", "world"});
	// An exit status keeps only its low eight bits, so -1 shows up as 255.
	EXPECT_EQ(r.status, 255);
	std::vector<std::string> lines = ipcmtest::split_lines(r.out);
	// Must stop the test when there is no output, because back() on an empty vector is undefined.
	ASSERT_FALSE(lines.empty()) << r.out;
	EXPECT_TRUE(ipcmtest::line_matches(lines.back(), "err", "main",
	                                   "======anon test ipcm_anon_init fail:-1."))
	    << r.out;
	// The library logs the failed open first; the program's own line, checked above, comes last.
	EXPECT_EQ(ipcmtest::count_lines(r.out, "err", "ipcm_anon_init",
	                                "open /dev/ipcm_anon fail. return:-1!"),
	          1)
	    << r.out;
	EXPECT_EQ(r.err, "ipcm_send: cannot open /dev/ipcm_core: No such file or directory (is the "
	                 "ipcm driver loaded?)\n");
}

} // namespace
