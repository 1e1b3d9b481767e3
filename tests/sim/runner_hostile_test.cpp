// SPDX-License-Identifier: MIT
//
// Programs that misbehave under the runner: a child that closes what it
// inherited, descriptors closed wholesale, a stray write over shared
// memory, descendants left behind at the end or at a timeout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.hpp"
#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

using ipcmtest::Result;

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

Result runner(const std::vector<std::string> &args)
{
	return ipcmtest::run_program(ipcmtest::runner_path(), args);
}

// The count the runner's report gives for every descriptor the program
// wrote ("... N descriptors received in all"), or -1.
long received_in_all(const std::string &err)
{
	const std::string tail = " descriptors received in all\n";
	const size_t end = err.find(tail);
	if (end == std::string::npos)
		return -1;
	const size_t start = err.rfind("... ", end);
	return start == std::string::npos ? -1 : std::atol(err.c_str() + start + 4);
}

} // namespace

// The parent's channel lives on after a forked child closed its copies.
TEST(RunnerHostile, AChildsCloseLeavesTheParentsChannel)
{
	Result r = runner({"--echo=anon", "--strict", "--", FORK_CLOSE});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "fork_close: send 0, echo arrived")) << r.out << r.err;
}

// Descriptors closed wholesale at start: the interposer's connection is
// not the program's to close; closed behind its back, the device calls
// fail at once, saying why.
TEST(RunnerHostile, ClosingEveryDescriptor)
{
	for (const char *how : {"libc", "range", "from"}) {
		Result r = runner({"--", SIM_PROBE, "close-all", how});
		EXPECT_EQ(r.status, 0) << how << "\n" << r.out << r.err;
		EXPECT_TRUE(contains(r.out, "close-all ok")) << how << "\n" << r.out;
	}
	Result r = runner({"--", SIM_PROBE, "close-all", "raw"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "FAIL open core (errno 5)")) << r.out;
	EXPECT_TRUE(
	    contains(r.err, "ipcm_sim: the program's connection to the runner (descriptor "))
	    << r.err;
	EXPECT_TRUE(contains(r.err, "is gone: it is closed; its device calls fail with EIO"))
	    << r.err;
}

// A stray write over the pool's space the runner shares with the program:
// the answers may be wrong, but the program and the runner end, and the
// runner reports.
TEST(RunnerHostile, PoolSpaceWrittenOver)
{
	Result r = runner({"--timeout=60", "--", SIM_PROBE, "scribble"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "scribble ok")) << r.out;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: pool: ")) << r.err;
}

// Buffers never returned: the report shows the first of them and counts
// them all.
TEST(RunnerHostile, HeldAtExitIsCappedWithTheTotal)
{
	Result r = runner({"--", SIM_PROBE, "hoard"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(ipcmtest::count_prefix(r.err, "ipcm_sim: violation: held at exit: "), 20)
	    << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: violation: ... 30 buffers held at exit in all\n"))
	    << r.err;
}

// --timeout ends what the program left running as well, whether or not it
// left the program's process group.
TEST(RunnerHostile, TimeoutEndsTheDescendants)
{
	struct Case {
		const char *script, *line;
	} cases[] = {
	    // The program ends at once, a child lives on.
	    {"sleep 1000 &",
	     "of its descendants still held their connection to the runner at the timeout: "
	     "sent SIGTERM to pid "},
	    // The program runs on, a child of its has a session of its own.
	    {"setsid sleep 1000 & sleep 1000", "ipcm_sim: running when it was ended: pid "},
	};
	for (const Case &c : cases) {
		Result r = runner({"--timeout=1", "--", "/bin/sh", "-c", c.script});
		EXPECT_EQ(r.status, 124) << c.script << "\n" << r.err;
		EXPECT_TRUE(contains(r.err, c.line)) << c.script << "\n" << r.err;
		EXPECT_TRUE(contains(r.err, "(sleep)")) << c.script << "\n" << r.err;
	}
}

// At the program's exit, descendants still connected to the runner get the
// grace period, are then ended and reported (a violation).
TEST(RunnerHostile, DescendantsOutlivingTheProgramAreEndedAfterTheGrace)
{
	for (bool strict : {false, true}) {
		std::vector<std::string> args = {"--exit-grace=0.2"};
		if (strict)
			args.push_back("--strict");
		for (const char *a : {"--", "/bin/sh", "-c", "sleep 1000 & sleep 1000 & exit 0"})
			args.push_back(a);
		Result r = runner(args);
		EXPECT_EQ(r.status, strict ? 121 : 0) << r.err;
		EXPECT_TRUE(contains(r.err,
		                     "ipcm_sim: /bin/sh had ended; 2 of its descendants still held "
		                     "their connection to the runner 0.2 s after its exit: "
		                     "sent SIGTERM to pid "))
		    << r.err;
		EXPECT_TRUE(contains(r.err, "violation: descendants of the program still running "
		                            "after its exit: pid "))
		    << r.err;
	}
}

// Many processes that each send and end at once, a few at a time: every
// send that returned 0 reaches the companion core, however the process
// ends, and a buffer sent that way is not counted as held at exit.
// IPCM_EXIT_STORM sets the number of processes (a stress run by hand).
TEST(RunnerHostile, EndingAtOnceAfterASendLosesNothing)
{
	const char *env = std::getenv("IPCM_EXIT_STORM");
	const long count = env ? std::atol(env) : 200;
	ASSERT_GT(count, 0);
	for (const char *how : {"exit", "_exit", "signal", "uninit"})
		for (bool buffer : {false, true}) {
			std::vector<std::string> args = {
			    "--strict", "--", EXIT_STORM, std::to_string(count), "8", how};
			if (buffer)
				args.push_back("buffer");
			Result r = runner(args);
			const long sent = count * (buffer ? 2 : 1);
			const std::string what = std::string(how) + (buffer ? " buffer" : "");
			EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
			EXPECT_TRUE(
			    contains(r.out, "exit_storm: " + std::to_string(sent) + " sent"))
			    << what << "\n"
			    << r.out;
			EXPECT_EQ(received_in_all(r.err), sent) << what << "\n" << r.err;
			EXPECT_TRUE(contains(r.err, "ipcm_sim: no violations")) << what << "\n"
			                                                        << r.err;
		}
}
