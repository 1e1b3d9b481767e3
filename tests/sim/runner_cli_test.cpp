// SPDX-License-Identifier: MIT
//
// The runner as a CI job uses it: the program's lifecycle (signals, the
// runner's death, --timeout), the exit status's precedence, refused
// options, where the trace and the report go, the console and --version.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "child.hpp"
#include "interpose/wire.hpp"
#include "log_lines.hpp"
#include "runner/control_request.hpp"
#include "runner_output.hpp"

namespace
{

using namespace std::chrono_literals;
using ipcmtest::Result;

// Starts the real runner as a child process and judges it from outside, by its exit status, its
// output streams and the trace and report files it leaves. Tests that must act while it runs pass
// a callback that receives the runner's pid. For these, sleeper() builds a program that writes its
// own pid to a scratch file, wait_for_pid() reads it there, and ended() or ends_within() tells
// whether that process is gone. Waiting for the pid first is essential: it shows that the program
// is running before the runner is signalled.
Result runner(const std::vector<std::string> &args,
              const std::function<void(pid_t)> &meanwhile = {})
{
	return ipcmtest::run_program(ipcmtest::runner_path(), args, {}, std::chrono::seconds(90),
	                             meanwhile);
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// The pid a program wrote into `path`, once it is there (0 after 20 s).
pid_t wait_for_pid(const std::string &path)
{
	// 2000 tries with a pause of 10 ms make the 20 s.
	for (int i = 0; i < 2000; i++) {
		std::string s = ipcmtest::read_file(path);
		// The newline marks the number as complete. A file that has been created but not yet
		// written, or is only partly written, is read again on the next round.
		if (!s.empty() && s.back() == '\n')
			return pid_t(std::stol(s));
		std::this_thread::sleep_for(10ms);
	}
	return 0;
}

// True when process pid has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid)
{
	// The line looks like "1234 (sleep) S 1 ...". The name in parentheses may itself contain
	// blanks or parentheses, so the state is looked up behind the last one. An empty text means
	// that the process is gone; ") Z" is a zombie, which has ended although its entry remains
	// until its parent collects it.
	std::string stat = ipcmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

bool ends_within(pid_t pid, std::chrono::seconds limit)
{
	// The steady clock keeps the limit right when the system time is changed. The process is
	// looked at before the time, so one that has already ended counts even with a limit of zero.
	auto until = std::chrono::steady_clock::now() + limit;
	while (!ended(pid)) {
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::sleep_for(10ms);
	}
	return true;
}

// A program that writes its pid to `pidfile`, then sleeps for 30 s.
std::vector<std::string> sleeper(const std::string &pidfile, const std::string &setup = "")
{
	// exec keeps the pid, so the number in the file is that of the sleep itself and not of a shell
	// waiting for it. The setup runs before the pid is written, so whoever sees the pid knows that
	// the setup is in effect.
	return {"--", "/bin/sh", "-c", setup + "echo $$ > " + pidfile + "; exec sleep 30"};
}

} // namespace

// ---- Lifecycle

TEST(RunnerLifecycle, SignalsToTheRunnerEndTheProgram)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
		ipcmtest::Scratch scratch;
		std::string pidfile = scratch.file("pid");
		pid_t program = 0;
		Result r = runner(sleeper(pidfile), [&](pid_t runner_pid) {
			// Runs while the runner is alive. After 20 s without a pid this yields 0, and the
			// signal is sent all the same so that the runner ends.
			program = wait_for_pid(pidfile);
			kill(runner_pid, sig);
		});
		EXPECT_NE(program, 0) << strsignal(sig);
		// The shell's convention for a death by signal: SIGINT is 2 and gives 130, SIGTERM is 15
		// and gives 143.
		EXPECT_EQ(r.status, 128 + sig) << strsignal(sig) << "\n" << r.err;
		EXPECT_TRUE(contains(r.err, "killed by signal " + std::to_string(sig)))
		    << strsignal(sig) << "\n"
		    << r.err;
		// Checked once, without waiting: when the runner has exited, the program must already have
		// ended. A pid of 0 was reported above and is not reported again.
		EXPECT_TRUE(program == 0 || ended(program)) << strsignal(sig);
	}
}

TEST(RunnerLifecycle, TheProgramDiesWithTheRunner)
{
	ipcmtest::Scratch scratch;
	std::string pidfile = scratch.file("pid");
	pid_t program = 0;
	Result r = runner(sleeper(pidfile), [&](pid_t runner_pid) {
		program = wait_for_pid(pidfile);
		// SIGKILL cannot be caught, so the runner gets no chance to pass anything on; the
		// program's end has to follow from the runner's death alone.
		kill(runner_pid, SIGKILL);
	});
	EXPECT_EQ(r.term_signal, SIGKILL);
	// Has to stop the test: there is no /proc/0/stat, so pid 0 would count as ended and the next
	// check would pass without proof.
	ASSERT_NE(program, 0);
	// Nobody waits for the program here, so it gets some time. The 10 s are well below the 30 s it
	// would sleep by itself.
	EXPECT_TRUE(ends_within(program, 10s)) << "the program outlived the runner";
}

TEST(RunnerLifecycle, TimeoutEndsTheProgramWithStatus124)
{
	ipcmtest::Scratch scratch;
	Result r = runner({"--timeout=0.3", "--", "sleep", "30"});
	EXPECT_EQ(r.status, 124) << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: sleep timed out after 0.3 s: sent SIGTERM\n"))
	    << r.err;
	// Less than the 30 s of the sleep, which shows that the program was cut short. The wide margin
	// allows for slow machines.
	EXPECT_LT(r.seconds, 20);
}

TEST(RunnerLifecycle, TimeoutKillsAProgramThatIgnoresSigterm)
{
	ipcmtest::Scratch scratch;
	std::string pidfile = scratch.file("pid");
	std::vector<std::string> args = {"--timeout=0.5"};
	// A signal ignored by the shell stays ignored after exec, so the sleep does not react to
	// SIGTERM either. The list begins with "--", so the runner's options have to be in front of
	// it.
	for (const std::string &a : sleeper(pidfile, "trap '' TERM; "))
		args.push_back(a);
	Result r = runner(args);
	// Still 124 and not 137: the timeout decides the status, whichever signal ended the program.
	EXPECT_EQ(r.status, 124) << r.err;
	EXPECT_TRUE(contains(r.err, "sent SIGTERM, then SIGKILL after the grace period")) << r.err;
	pid_t program = wait_for_pid(pidfile);
	EXPECT_TRUE(program != 0 && ends_within(program, 10s));
}

TEST(RunnerLifecycle, TheProgramKeepsItsStandardStreams)
{
	Result r = runner({"--", "/bin/sh", "-c", "cat; echo out; echo err >&2"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The exact comparison also shows that the runner adds nothing of its own to standard output.
	EXPECT_EQ(r.out, "out\n");
	// The program's last line comes directly before the runner's report, so the report is written
	// after the program has finished.
	EXPECT_TRUE(contains(r.err, "err\nipcm_sim: pool:")) << r.err;
}

// ---- Exit status

TEST(RunnerStatus, ProgramFailureWinsOverStrict)
{
	// The same leak is run with and without --strict. It gives 121 only when the program itself
	// ends with 0; an abort gives 128 + 6 = 134 and an exit status of 3 stays 3, strict or not.
	struct Case {
		std::vector<std::string> probe; // sim_probe's words
		bool strict;
		int status;
	} cases[] = {
	    {{"leak"}, false, 0},
	    {{"leak"}, true, 121},
	    {{"leak", "abort"}, false, 134},
	    {{"leak", "abort"}, true, 134},
	    {{"leak", "3"}, true, 3},
	    {{"basic"}, true, 0},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args;
		if (c.strict)
			args.push_back("--strict");
		args.push_back("--send=msg:7:1:param:42"); // what "basic" reads
		args.push_back("--");
		args.push_back(SIM_PROBE);
		args.insert(args.end(), c.probe.begin(), c.probe.end());
		Result r = runner(args);
		std::string what = c.probe[0] + (c.probe.size() > 1 ? " " + c.probe[1] : "") +
		                   (c.strict ? " --strict" : "");
		EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
		// Violations are reported whatever the status.
		if (c.probe[0] == "leak") {
			EXPECT_TRUE(contains(r.err, "violation: held at exit")) << what << "\n"
			                                                        << r.err;
		}
	}
}

// ---- Options

TEST(RunnerOptions, MeaninglessValuesAreRefused)
{
	// The first word of an entry is the option under test. The program is one that would succeed,
	// so a status other than 0 comes from the runner.
	const std::vector<std::string> bad[] = {
	    {"--trace", "--", "true"},
	    {"--trace=", "--", "true"},
	    {"--report=", "--", "true"},
	    {"--send=core:1:1:param:1", "--", "true"},
	    {"--send=sys:1:1:text:x", "--", "true"},
	    {"--align=0", "--", "true"},
	    {"--align=3", "--", "true"},
	    {"--align=2", "--", "true"},
	    {"--fail-wait=anon:99999", "--", "true"},
	    {"--fail-wait=anon:0", "--", "true"},
	    {"--fail-wait=anon:5:0", "--", "true"},
	    {"--fail-read=core", "--", "true"},
	    {"--fail-write=sys", "--", "true"},
	    {"--fail-write=anon:9", "--", "true"},
	    {"--echo=core", "--", "true"},
	    {"--timeout=0", "--", "true"},
	    {"--timeout=-1", "--", "true"},
	    {"--timeout=soon", "--", "true"},
	    {"--pool=0x1000,0x100", "--", "true"},
	    {"--pos-offset=0x100000", "--", "true"},
	    {"--window=0x9F000000,0", "--", "true"},
	    // The default pool outside the window: the window is what was given.
	    {"--window=0x10000000,0x1000", "--", "true"},
	    // Leading zeros are decimal, as in every tool: 010 is ten, no power of two.
	    {"--align=010", "--", "true"},
	};
	for (const auto &args : bad) {
		Result r = runner(args);
		// Cuts at the equals sign, so "--align=3" is looked for as "--align". Without one, find()
		// gives npos and the whole word is used.
		const std::string name = args[0].substr(0, args[0].find('='));
		EXPECT_EQ(r.status, 125) << args[0];
		// Exactly one complaint, and it has to begin with the option's name.
		EXPECT_EQ(ipcmtest::count_prefix(r.err, "ipcm_sim: " + name), 1) << args[0] << "\n"
		                                                                 << r.err;
		EXPECT_TRUE(contains(r.err,
		                     "\nUsage: ipcm_sim [OPTION]... -- PROGRAM [ARGUMENT]...\n"
		                     "Try 'ipcm_sim --help' for more information.\n"))
		    << args[0] << "\n"
		    << r.err;
		// The pool line belongs to the report written after a run, so its absence shows that
		// nothing was started.
		EXPECT_FALSE(contains(r.err, "pool:")) << args[0] << ": the program ran";
	}
}

// Under --kernel, what no kernel serves is refused before anything starts,
// naming the option and --kernel; with no twin loaded, so is the run, saying
// how to load one.
TEST(RunnerKernel, WhatTheKernelCannotServeIsRefusedAtOnce)
{
	struct Case {
		std::vector<std::string> args;
		const char *why;
	};
	std::vector<Case> cases = {
	    {{"--kernel", "--fail-wait=anon", "--", "true"},
	     "ipcm_sim: --fail-wait is not served under --kernel"},
	    {{"--kernel", "--fail-open=mem", "--", "true"},
	     "ipcm_sim: --fail-open=mem is not served under --kernel"},
	};
	struct stat st;
	if (stat("/dev/ipcm_twin", &st) != 0)
		cases.push_back({{"--kernel", "--", "true"},
		                 "ipcm_sim: --kernel: /dev/ipcm_twin is missing: load the driver's "
		                 "twin first"});
	for (const Case &c : cases) {
		Result r = runner(c.args);
		EXPECT_EQ(r.status, 125) << c.args[1];
		EXPECT_TRUE(contains(r.err, c.why)) << c.args[1] << "\n" << r.err;
		EXPECT_FALSE(contains(r.err, "pool:")) << c.args[1] << ": the program ran";
	}
}

TEST(RunnerOptions, NumbersReadAsEveryToolReadsThem)
{
	// 08 is eight (no octal), 0x40 sixty-four.
	for (const char *align : {"--align=08", "--align=0x40", "--align=64"}) {
		Result r = runner({align, "--", "true"});
		EXPECT_EQ(r.status, 0) << align << "\n" << r.err;
	}
}

// A number beyond an option's range is refused saying the range, which
// --help states too.
TEST(RunnerOptions, NumericLimitsAreStated)
{
	// The help text is read once and compared with the refusals below, so the limit in the
	// messages and the one in the documentation cannot drift apart unnoticed.
	const std::string help = runner({"--help"}).out;
	for (const char *opt : {"--timeout", "--exit-grace", "--replay-speed"}) {
		// 1e300 is a well-formed number, so what is refused is its size and not its spelling.
		Result r = runner({std::string(opt) + "=1e300", "--", "true"});
		EXPECT_EQ(r.status, 125) << opt;
		EXPECT_TRUE(contains(r.err, "a number above 0 and at most 1000000")) << r.err;
		size_t at = help.find(std::string("  ") + opt + "=");
		ASSERT_NE(at, std::string::npos) << opt << "\n" << help;
		// The option's text, its lines joined.
		std::string text;
		// The option's text reaches to the next line that starts an option; behind the last option
		// find() gives npos and substr() stops at the end. Line breaks and indentation shrink to
		// one blank, so a phrase broken across two lines is still found. The cast is needed
		// because isspace() is undefined for negative char values.
		for (char c : help.substr(at, help.find("\n  --", at + 1) - at))
			if (!std::isspace(static_cast<unsigned char>(c)))
				text += c;
			else if (!text.empty() && text.back() != ' ')
				text += ' ';
		EXPECT_TRUE(contains(text, "at most 1000000")) << opt << "\n" << text;
	}
}

TEST(RunnerOptions, HelpStatesTheExitStatusPrecedence)
{
	Result r = runner({"--help"});
	EXPECT_EQ(r.status, 0);
	// The blanks are part of what is compared, so a change to the column layout of the help has to
	// be made here too.
	for (const char *line :
	     {"  122      a --play scenario stalled", "  124      --timeout ended PROGRAM",
	      "  128+N    PROGRAM was killed by signal N",
	      "  STATUS   PROGRAM's own status, when it is not 0",
	      "  121      --strict found violations", "  123      --replay-check found",
	      "  125      ipcm_sim itself failed", "  126      PROGRAM cannot be run",
	      "  127      PROGRAM is not found"})
		EXPECT_EQ(ipcmtest::count_prefix(r.out, line), 1) << line << "\n" << r.out;
	EXPECT_EQ(ipcmtest::count_prefix(r.out, "  --timeout=SECONDS"), 1) << r.out;
}

// What --help and the manual page say a strict run exits with is what it
// exits with.
TEST(RunnerOptions, StrictStatusIsTheOneHelpAndManualPageName)
{
	Result run = runner({"--strict", "--", SIM_PROBE, "leak"});
	ASSERT_NE(run.status, 0) << run.err;
	const std::string status = "status " + std::to_string(run.status);
	const std::string help = runner({"--help"}).out;
	size_t at = help.find("\n  --strict ");
	ASSERT_NE(at, std::string::npos) << help;
	std::string entry = help.substr(at + 1, help.find("\n  -", at + 1) - at - 1);
	EXPECT_TRUE(contains(entry, status)) << entry;
	const std::string man = ipcmtest::read_file(IPCM_SIM_MAN);
	at = man.find("\n.B \\-\\-strict\n");
	ASSERT_NE(at, std::string::npos) << "no --strict entry in " IPCM_SIM_MAN;
	entry = man.substr(at + 1, man.find("\n.TP", at + 1) - at - 1);
	EXPECT_TRUE(contains(entry, status)) << entry;
}

// A refusal is written whole, however long what it names: a path of 3 kB
// and the reason after it.
TEST(RunnerOptions, ARefusalIsWholeHoweverLong)
{
	std::string path = "/nonexistent";
	for (int i = 0; i < 300; i++)
		path += "/abcdefghij";
	path += "/trace";
	Result r = runner({"--trace=" + path, "--", "true"});
	EXPECT_EQ(r.status, 125);
	EXPECT_TRUE(contains(r.err, "ipcm_sim: --trace=" + path + ": No such file or directory\n"))
	    << r.err.substr(0, 200) << "...";
}

TEST(RunnerOptions, VersionShowsPackageAndProtocol)
{
	Result r = runner({"--version"});
	EXPECT_EQ(r.status, 0);
	// Each version named for what it is: the control socket's requests
	// (what "hello" answers) and the runner's wire to its interposer.
	EXPECT_EQ(r.out, "ipcm_sim (ipcm) " IPCM_VERSION "\ncontrol protocol " +
	                     std::to_string(ipcmsim::runner::control_version) +
	                     " (the requests of --control's socket)\ninterposer wire " +
	                     std::to_string(ipcmsim::wire::version) +
	                     " (between ipcm_sim and its preloaded interposer)\n");
}

// ---- Outputs

// The trace and the report are created 0644 less the umask: never writable
// by others, even under umask 0.
TEST(RunnerOutput, FilesAreCreatedNotWritableByOthers)
{
	const struct {
		mode_t umask_of_run, mode;
	} cases[] = {{0, 0644}, {022, 0644}, {077, 0600}};
	for (const auto &c : cases) {
		ipcmtest::Scratch scratch;
		const std::string trace = scratch.file("trace"), report = scratch.file("report");
		const mode_t old = umask(c.umask_of_run);
		Result r = runner({"--trace=" + trace, "--report=" + report, "--", "true"});
		umask(old);
		ASSERT_EQ(r.status, 0) << r.err;
		for (const std::string &f : {trace, report}) {
			struct stat st;
			ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
			EXPECT_EQ(st.st_mode & 07777, c.mode)
			    << f << " under umask 0" << std::oct << c.umask_of_run;
		}
	}
}

// A payload that reads as text is traced as a JSON string (the capture's
// escapes: \n, \t, \r, \", \\ and \u00NN for the other bytes), which the
// trace's reader takes back to the same bytes; any other payload as hex.
TEST(RunnerOutput, TracedPayloadsReadBackAsTheBytesSent)
{
	const struct {
		const char *hex;
		const char *traced;
		std::string bytes;
	} cases[] = {
	    {"6869", "text \"hi\"", "hi"},
	    {"61006209", "text \"a\\u0000b\\t\"", std::string("a\0b\t", 4)},
	    {"225c0a0d", "text \"\\\"\\\\\\n\\r\"", "\"\\\n\r"},
	    {"6101", "hex 6101", "a\x01"},
	};
	for (const auto &c : cases) {
		ipcmtest::Scratch scratch;
		std::string trace = scratch.file("trace");
		Result r = runner(
		    {"--trace=" + trace, std::string("--send=msg:1:1:hex:") + c.hex, "--", "true"});
		EXPECT_EQ(r.status, 0) << r.err;
		const std::string text = ipcmtest::read_file(trace);
		EXPECT_TRUE(contains(text, std::string("len ") + std::to_string(c.bytes.size()) +
		                               " " + c.traced + " (queued #"))
		    << text;
		std::vector<ipcmtest::Crossing> sent =
		    ipcmtest::crossings(ipcmtest::parse_trace(text), false, "ipcm");
		ASSERT_EQ(sent.size(), 1u) << text;
		EXPECT_TRUE(sent[0].has_payload) << text;
		EXPECT_EQ(sent[0].payload, c.bytes) << c.hex;
	}
}

TEST(RunnerOutput, TraceAndReportInOneFileKeepBoth)
{
	ipcmtest::Scratch scratch;
	std::string both = scratch.file("both");
	// Both options name the same file. If the report were opened afresh and emptied the file, the
	// trace would be lost; the checks below want both, the trace first.
	Result r = runner({"--trace=" + both, "--report=" + both, "--send=msg:7:1:param:42", "--",
	                   SIM_PROBE, "basic"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string text = ipcmtest::read_file(both);
	// The 42 given to --send appears in hex: 0x0000002a.
	size_t trace_at = text.find("rtos->app ipcm      port 7 msg 1 param 0x0000002a");
	size_t report_at = text.find("ipcm_sim: no violations");
	EXPECT_NE(trace_at, std::string::npos) << text;
	EXPECT_NE(report_at, std::string::npos) << text;
	EXPECT_LT(trace_at, report_at) << text;
}

TEST(RunnerOutput, DescriptorPathsAreAppendedTo)
{
	// Standard output now has three writers: the program, the trace and the report.
	Result r = runner({"--trace=/dev/stdout", "--report=/dev/stdout", "--send=msg:7:1:param:42",
	                   "--", SIM_PROBE, "basic"});
	EXPECT_EQ(r.status, 0) << r.err;
	// The program's lines, the trace and the report, none written over.
	for (const char *part :
	     {"basic ok\n", "app->rtos ipcm      port 1 msg 9 param 0x12345678",
	      "ipcm_sim: pool: 2 taken, 2 returned, 0 held\n", "ipcm_sim: no violations\n"})
		EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
	// "-" sends the trace to standard error, so standard output keeps only the program's own
	// lines.
	Result e = runner({"--trace=-", "--send=msg:7:1:param:42", "--", SIM_PROBE, "basic"});
	EXPECT_TRUE(contains(e.err, "app->rtos ipcm      port 1 msg 9 param 0x12345678")) << e.err;
	EXPECT_FALSE(contains(e.out, "app->rtos")) << e.out;
}

// ---- Console

TEST(RunnerConsole, NonPrintableBytesAreEscapedAndCounted)
{
	// Four bytes need escaping: the tab, 0x01 and the two bytes of one UTF-8 character, which is
	// escaped byte by byte. The two arguments arrive joined by a blank.
	Result r = runner({"--", IPCM_SEND, "a\tb\x01", "\xc3\xa9"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(contains(r.err, "[rtos console] a\\x09b\\x01 \\xC3\\xA9\n")) << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: console: 4 bytes shown escaped (\\xNN)\n")) << r.err;
	// The counterpart: with printable text only, the line about escaped bytes is left out
	// altogether.
	Result plain = runner({"--", IPCM_SEND, "plain"});
	EXPECT_TRUE(contains(plain.err, "[rtos console] plain\n")) << plain.err;
	EXPECT_FALSE(contains(plain.err, "escaped")) << plain.err;
}

// ---- Scenarios

TEST(RunnerScenario, AProgramThatStopsFollowingItIsEnded)
{
	// The mismatch is deliberate: the scenario plays the payload exchange while the program is
	// told to use descriptor mode. They agree up to reply 12, and the scenario then waits for a
	// thirteenth that does not come. No --timeout is given, so it is the stall that ends the run,
	// with status 122.
	Result r = runner({"--play=recv-loop-payload", "--", IPCM_EXERCISE, "--mode", "descriptor",
	                   "recv-msg-loop"});
	EXPECT_EQ(r.status, 122) << r.err;
	EXPECT_TRUE(contains(r.err,
	                     "ipcm_sim: scenario recv-loop-payload stalled for 3 s: expected "
	                     "reply 13 of 20 on port 1 with nothing more to send; came: "
	                     "reply 12: port 1 msg 76 param"))
	    << r.err;
	EXPECT_LT(r.seconds, 60);
}

TEST(RunnerScenario, TimeoutEndsAScenarioInAnyCase)
{
	// The sleep takes no part in the scenario. The limit of 1 s passes before the 3 s after which
	// a stall is reported in the test above, hence 124 and not 122.
	Result r = runner({"--timeout=1", "--play=recv-loop-descriptor", "--", "sleep", "30"});
	EXPECT_EQ(r.status, 124) << r.err;
	EXPECT_TRUE(contains(r.err, "timed out after 1 s")) << r.err;
	// How the program ended comes before the report.
	size_t notice = r.err.find("timed out after 1 s"), pool = r.err.find("ipcm_sim: pool:");
	// Asserted first, because npos is the largest value and would let the comparison below pass
	// with no report at all.
	ASSERT_NE(pool, std::string::npos) << r.err;
	EXPECT_LT(notice, pool) << r.err;
}

// ---- Programs of another architecture

// The ELF header of a program or library this runner's build is not for,
// and the multiarch triplet of its architecture.
struct ForeignElf {
	std::string triplet;
	std::string header;
};

ForeignElf foreign_elf(unsigned char type)
{
#if defined(__aarch64__)
	const unsigned char machine = 40, elf_class = 1; // EM_ARM, 32-bit
	const char *triplet = "arm-linux-gnueabihf";
#else
	const unsigned char machine = 183, elf_class = 2; // EM_AARCH64, 64-bit
	const char *triplet = "aarch64-linux-gnu";
#endif
	unsigned char header[64] = {0x7f, 'E', 'L', 'F', elf_class, 1, 1};
	header[16] = type; // ET_EXEC or ET_DYN
	header[18] = machine;
	return {triplet, std::string(reinterpret_cast<char *>(header), sizeof header)};
}

std::string write_file(ipcmtest::Scratch &scratch, const std::string &name,
                       const std::string &bytes, mode_t mode)
{
	const std::string path = scratch.file(name);
	FILE *f = std::fopen(path.c_str(), "wb");
	EXPECT_NE(f, nullptr) << path;
	if (f) {
		std::fwrite(bytes.data(), 1, bytes.size(), f);
		std::fclose(f);
	}
	chmod(path.c_str(), mode);
	return path;
}

TEST(RunnerForeign, AProgramWithNoInterposerForItIsRefusedAtOnce)
{
	const ForeignElf elf = foreign_elf(2);
	ipcmtest::Scratch scratch;
	const std::string prog = write_file(scratch, "foreign", elf.header, 0755);
	Result r = runner({"--", prog});
	EXPECT_EQ(r.status, 125) << r.err;
	EXPECT_TRUE(contains(r.err, "program: it needs the interposer built for " + elf.triplet))
	    << r.err;
	// Every place it looked is named, where that architecture's package
	// installs it among them.
	const std::string runner_dir =
	    std::string(ipcmtest::runner_path())
	        .substr(0, std::string(ipcmtest::runner_path()).rfind('/'));
	for (const std::string &place :
	     {runner_dir + "/" + elf.triplet + "/libipcm_sim_preload.so",
	      runner_dir + "/../lib/" + elf.triplet + "/ipcm/libipcm_sim_preload.so"})
		EXPECT_TRUE(contains(r.err, place)) << place << "\n" << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm-sim-preload:")) << r.err;
	EXPECT_FALSE(contains(r.err, "pool:")) << r.err;
}

// A runner installed in PREFIX/bin finds the interposer of a program's
// architecture in PREFIX/lib/<triplet>/ipcm, where that architecture's
// package puts it beside the host's own.
TEST(RunnerForeign, TheInterposerOfTheProgramsArchitectureIsFoundInItsMultiarchFolder)
{
	const ForeignElf elf = foreign_elf(2);
	ipcmtest::Scratch scratch;
	const std::string prog = write_file(scratch, "foreign", elf.header, 0755);
	const std::string tree = scratch.file("tree");
	for (const std::string &d :
	     {tree, tree + "/bin", tree + "/lib", tree + "/lib/" + elf.triplet,
	      tree + "/lib/" + elf.triplet + "/ipcm"})
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
	const std::string sim = tree + "/bin/ipcm_sim";
	ASSERT_EQ(ipcmtest::run({"cp", ipcmtest::runner_path(), sim}).status, 0);
	const std::string preload = tree + "/lib/" + elf.triplet + "/ipcm/libipcm_sim_preload.so";
	write_file(scratch, "preload", foreign_elf(3).header, 0644);
	ASSERT_EQ(rename(scratch.file("preload").c_str(), preload.c_str()), 0);
	// The emulator stands in for qemu: it says what it was given and fails.
	Result r = ipcmtest::run_program(sim, {"--emulator=echo", "--", prog});
	EXPECT_FALSE(contains(r.err, "needs the interposer")) << r.err;
	EXPECT_TRUE(contains(r.out, "LD_PRELOAD=" + tree + "/bin/../lib/" + elf.triplet +
	                                "/ipcm/libipcm_sim_preload.so "))
	    << r.out << r.err;
	unlink(preload.c_str());
	unlink(sim.c_str());
	for (const std::string &d :
	     {tree + "/lib/" + elf.triplet + "/ipcm", tree + "/lib/" + elf.triplet, tree + "/lib",
	      tree + "/bin", tree})
		rmdir(d.c_str());
}

// ---- Accounts

TEST(RunnerAccounts, WhatWasQueuedIsNotCountedAsDelivered)
{
	// The program never opens /dev/ipcm: the buffer stays queued.
	ipcmtest::Scratch scratch;
	std::string trace = scratch.file("trace");
	// --strict makes the point: a buffer that the program had no part in is reported, yet it is
	// not a violation and the status stays 0.
	Result r = runner({"--strict", "--trace=" + trace, "--send=msg:1:1:text:hi", "--", "true"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: never delivered: pos 0x0 size 64, queued for the "
	                            "program by the companion core and never read\n"))
	    << r.err;
	EXPECT_TRUE(contains(r.err, "ipcm_sim: no violations\n")) << r.err;
	EXPECT_FALSE(contains(r.err, "violation:")) << r.err;
	std::vector<ipcmtest::Crossing> sent =
	    ipcmtest::crossings(ipcmtest::parse_trace(ipcmtest::read_file(trace)), false, "ipcm");
	// Asserted because the element is used next. The trace has to agree with the report: the
	// message is there with its payload, but marked as queued.
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].state, "queued");
	EXPECT_FALSE(sent[0].delivered);
	EXPECT_EQ(sent[0].payload, "hi");
}

TEST(RunnerAccounts, WhatTheProgramReadsIsTracedAsDelivered)
{
	ipcmtest::Scratch scratch;
	std::string trace = scratch.file("trace");
	// One message goes to each of two nodes and the probe reads only one of them, so a single
	// trace shows both outcomes and delivery has to be tracked per message.
	Result r = runner({"--trace=" + trace, "--send=msg:7:1:param:42", "--send=anon:5:1:param:7",
	                   "--", SIM_PROBE, "basic"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<ipcmtest::Crossing> all = ipcmtest::parse_trace(ipcmtest::read_file(trace));
	std::vector<ipcmtest::Crossing> msg = ipcmtest::crossings(all, false, "ipcm");
	ASSERT_EQ(msg.size(), 1u);
	EXPECT_TRUE(msg[0].delivered); // the probe reads it
	std::vector<ipcmtest::Crossing> anon = ipcmtest::crossings(all, false, "ipcm_anon");
	ASSERT_EQ(anon.size(), 1u);
	EXPECT_FALSE(anon[0].delivered); // the probe never reads anon
	// The delivery is also visible in the trace's text, on the line of the message that was read.
	EXPECT_TRUE(contains(ipcmtest::read_file(trace), "param 0x0000002a (42) (delivered #"));
}
