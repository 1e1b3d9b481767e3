// SPDX-License-Identifier: MIT
//
// Programs that misbehave under the runner: a child that closes what it
// inherited, descriptors closed wholesale, random writes over every
// writable mapping, processes killed in the middle of their calls, many
// sharing the pool, one in a PID namespace of its own, descendants left
// behind at the end or at a timeout.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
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

// The verdict on a hostile run: the runner ended it on its own (the test's
// watchdog did not), with its report, whose accounts add up: every buffer
// taken is returned or held, and every unit of the pool is free, held or
// leased to a program still running.
void expect_accounts_add_up(const Result &r, const std::string &what)
{
	EXPECT_FALSE(r.timed_out) << what << "\n" << r.out << r.err;
	const ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	EXPECT_TRUE(rep.accounts) << what << "\n" << r.err;
	EXPECT_EQ(rep.taken, rep.returned + rep.held) << what << "\n" << r.err;
	EXPECT_FALSE(contains(r.err, "neither free nor in an account")) << what << "\n" << r.err;
	EXPECT_FALSE(contains(r.err, "still leased")) << what << "\n" << r.err;
}

// A program that writes random bytes over every writable mapping it has
// (the window, the page the runner shares with it, its heap, the
// interposer's own memory), but its stack and the C and C++ run-time's,
// then goes on calling: whatever becomes of it, the runner ends with a
// status and its report, and a sibling using the pool meanwhile gets every
// answer right.
TEST(RunnerHostile, RandomBytesOverEveryWritableMapping)
{
	// A fault of the program's own, its memory written over, ends it by its
	// signal under AddressSanitizer too (whose handler would exit 1).
	const char *asan = std::getenv("ASAN_OPTIONS");
	const std::string by_signal = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
	                              (asan ? ":" : "") + "handle_segv=0:handle_sigbus=0";
	for (const char *seed : {"1", "2", "3"}) {
		// One that hangs itself, its own memory written over, is ended by
		// the runner's --timeout.
		// (env, a host program, cannot start an emulated one.)
		std::vector<std::string> args = {"--exit-grace=30", "--timeout=60", "--"};
		if (!ipcmtest::emulated()) {
			args.push_back("env");
			args.push_back(by_signal);
		}
		for (const char *a : {HOSTILE, "scribble", seed})
			args.push_back(a);
		Result r = runner(args);
		expect_accounts_add_up(r, seed);
		EXPECT_TRUE(r.status == 0 || r.status == 124 || r.status > 128) << seed << "\n"
		                                                                << r.err;
		EXPECT_TRUE(contains(r.out, "sibling ok")) << seed << "\n" << r.out << r.err;
	}
}

// Processes killed with SIGKILL in the middle of each kind of pool call
// (takes, returns, cache requests, buffer messages and their echoes),
// with a sibling using the pool throughout: the sibling's answers are all
// right, and what the dead held is in the accounts or back in the pool.
TEST(RunnerHostile, KilledInTheMiddleOfEachKindOfPoolCall)
{
	Result r = runner({"--echo=anon", "--exit-grace=30", "--", HOSTILE, "kill"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "killed 40\n")) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "sibling ok")) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "sibling ended well")) << r.out << r.err;
	expect_accounts_add_up(r, "kill");
}

// Sixteen processes sharing one pool at once, each writing its mark over
// the buffers it holds and finding it there before it returns them: no
// buffer is any two processes' at a time, and nothing is left over.
TEST(RunnerHostile, SixteenProcessesShareOnePool)
{
	Result r = runner({"--strict", "--", HOSTILE, "crowd", "16"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "crowd: 16 of 16 ended well")) << r.out << r.err;
	expect_accounts_add_up(r, "crowd");
	EXPECT_EQ(ipcmtest::parse_report(r.err).held, 0u) << r.err;
}

// Buffers set aside for one process (taken next by it without asking the
// runner) are no one else's to give back, nor to take; a forked child takes
// none of its parent's.
TEST(RunnerHostile, WhatAProcessWillTakeNextIsNoOneElses)
{
	Result f = runner({"--", HOSTILE, "foreign"});
	EXPECT_EQ(f.status, 0) << f.out << f.err;
	EXPECT_TRUE(contains(f.out, "past the holder's buffers: 0 answered 0\n")) << f.out;
	EXPECT_TRUE(contains(f.out, "holder's buffers intact\n")) << f.out;
	expect_accounts_add_up(f, "foreign");
	Result k = runner({"--strict", "--", HOSTILE, "fork-lease"});
	EXPECT_EQ(k.status, 0) << k.out << k.err;
	EXPECT_TRUE(contains(k.out, "parent's buffers intact\n")) << k.out;
	EXPECT_TRUE(contains(k.out, "child's buffers intact\n")) << k.out;
	expect_accounts_add_up(k, "fork-lease");
}

// A program in a PID namespace of its own (unshare -p -f): process ids
// are not the runner's there, and nothing of the pool depends on them.
TEST(RunnerHostile, InAPidNamespaceOfItsOwn)
{
	if (ipcmtest::emulated())
		GTEST_SKIP() << "unshare runs the host's programs, not an emulated one";
	Result probe = ipcmtest::run({"unshare", "-p", "-f", "/bin/true"});
	if (probe.status != 0)
		GTEST_SKIP() << "unshare -p -f is not permitted here: " << probe.err;
	// unshare's own process cannot start a thread once the namespace's
	// first process has ended (clone fails with ENOMEM), so a leak check at
	// its exit, where the preloaded interposer brings a sanitizer in, ends
	// with a fatal error: none there.
	const char *asan = std::getenv("ASAN_OPTIONS");
	const std::string no_leaks = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
	                             (asan ? ":" : "") + "detect_leaks=0";
	for (const char *what : {"crowd", "kill"}) {
		Result r = runner({"--strict", "--echo=anon", "--exit-grace=30", "--", "env",
		                   no_leaks, "unshare", "-p", "-f", HOSTILE, what, "4"});
		expect_accounts_add_up(r, what);
		if (std::string(what) == "crowd") {
			EXPECT_EQ(r.status, 0) << r.out << r.err;
			EXPECT_TRUE(contains(r.out, "crowd: 4 of 4 ended well")) << r.out << r.err;
		} else {
			// What the dead held is a violation, which --strict counts.
			EXPECT_TRUE(r.status == 0 || r.status == 121) << r.out << r.err;
			EXPECT_TRUE(contains(r.out, "sibling ended well")) << r.out << r.err;
		}
	}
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
struct StormCase {
	const char *how; // how each process ends: exit, _exit, signal, uninit
	bool buffer;     // a buffer message too, beside the parameter message
};

class RunnerExitStorm : public testing::TestWithParam<StormCase>
{
};

TEST_P(RunnerExitStorm, EndingAtOnceAfterASendLosesNothing)
{
	const char *env = std::getenv("IPCM_EXIT_STORM");
	const long count = env ? std::atol(env) : 200;
	ASSERT_GT(count, 0);
	const StormCase &c = GetParam();
	std::vector<std::string> args = {"--strict", "--", EXIT_STORM, std::to_string(count),
	                                 "8",        c.how};
	if (c.buffer)
		args.push_back("buffer");
	Result r = runner(args);
	const long sent = count * (c.buffer ? 2 : 1);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "exit_storm: " + std::to_string(sent) + " sent")) << r.out;
	EXPECT_EQ(received_in_all(r.err), sent) << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: no violations")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Ends, RunnerExitStorm,
                         testing::Values(StormCase{"exit", false}, StormCase{"exit", true},
                                         StormCase{"_exit", false}, StormCase{"_exit", true},
                                         StormCase{"signal", false}, StormCase{"signal", true},
                                         StormCase{"uninit", false}, StormCase{"uninit", true}),
                         [](const testing::TestParamInfo<StormCase> &i) {
	                         std::string n = i.param.how[0] == '_' ? "UnderscoreExit"
	                                                               : std::string(i.param.how);
	                         n[0] = char(std::toupper(static_cast<unsigned char>(n[0])));
	                         return n + (i.param.buffer ? "Buffer" : "Param");
                         });

// A program that writes over the memory it shares with the runner (the
// runner's own pid, or a zombie's, in every word), then goes on: the run
// ends, at the latest with --timeout, and with a report: the whole of it,
// or, when a thread of the simulator is held, what is known without it and
// why the rest is missing. A zombie the runner has adopted is reaped.
TEST(RunnerHostile, WritingOverSharedMemoryNeverHoldsTheRun)
{
	const std::string without = "no accounts or violations reported";
	for (const char *how : {"ppid", "zombie"}) {
		Result r = runner(
		    {"--echo=anon", "--timeout=1", "--exit-grace=0.2", "--", WRITE_OVER, how});
		ASSERT_FALSE(r.timed_out) << how << "\n" << r.err;
		// Ended by --timeout or not: a slow machine (a thread checker) can
		// reach the time-out after the program's last line.
		const bool done = contains(r.out, "write_over: done");
		const bool timed_out = contains(r.err, "write_over timed out after 1 s");
		EXPECT_EQ(r.status, timed_out ? 124 : 0) << how << "\n" << r.out << r.err;
		EXPECT_TRUE(done || timed_out) << how << "\n" << r.err;
		EXPECT_NE(contains(r.err, "ipcm_sim: pool: "), contains(r.err, without))
		    << how << "\n"
		    << r.err;
	}
}

// SIGINT to the runner while it waits for what the program left running
// ends the run at once with a report (the runner's own part, without the
// simulator's), the descendants ended with it.
TEST(RunnerHostile, InterruptedAfterTheProgramStillReports)
{
	// Under a cross build's emulator, as every runner a test starts.
	std::vector<std::string> argv = ipcmtest::emulator();
	for (const std::string &a :
	     {std::string(ipcmtest::runner_path()), std::string("--exit-grace=600"),
	      std::string("--"), std::string("/bin/sh"), std::string("-c"),
	      // The descendant says so once the runner has waited for the
	      // program (its pid is gone, not a zombie), then sleeps.
	      std::string("(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo started "
	                  "$(exec sh -c 'echo $PPID'); exec sleep 1000) & exit 0")})
		argv.push_back(a);
	Result r = ipcmtest::run_interactive(argv, [](const ipcmtest::Running &run) {
		ASSERT_TRUE(run.wait_for([](const std::string &out) {
			return out.find("started") != std::string::npos;
		}));
		run.interrupt();
	});
	ASSERT_FALSE(r.timed_out) << r.err;
	EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: asked to end by a signal before the run was over"))
	    << r.err;
	EXPECT_TRUE(contains(r.err, "no accounts or violations reported")) << r.err;
	// The descendant is ended: gone, or a zombie until its new parent
	// reaps it (a bound on the wait only).
	const size_t at = r.out.find("started ");
	ASSERT_NE(at, std::string::npos) << r.out;
	const std::string stat =
	    "/proc/" + std::to_string(std::atol(r.out.c_str() + at + 8)) + "/stat";
	bool ended = false;
	for (int i = 0; i < 1000 && !ended; i++) {
		const std::string st = ipcmtest::read_file(stat);
		const size_t close = st.rfind(')');
		ended = close == std::string::npos || st.compare(close, 3, ") Z") == 0;
		if (!ended)
			usleep(10 * 1000);
	}
	EXPECT_TRUE(ended) << "the descendant still runs";
}
