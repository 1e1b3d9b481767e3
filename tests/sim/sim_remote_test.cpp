// SPDX-License-Identifier: MIT
//
// The runner and the preloaded form: ipcm_sim runs sim_probe, a program
// with no simulator linked in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "runner_output.hpp"

namespace
{

// What one ipcm_sim run leaves to check. The tests match fixed substrings in these texts, so a
// change in the runner's wording or column spacing fails them as surely as a change in behaviour.
struct Outcome {
	int status;
	std::string out, report, trace;
};

// ipcm_sim --report=FILE --trace=FILE OPTIONS -- sim_probe [SCENARIO]
Outcome run(const std::vector<std::string> &options, const std::string &scenario)
{
	// Must outlive the child and both read_file calls, since the report and trace are written
	// under it and read back only in the return statement.
	ipcmtest::Scratch scratch;
	std::string report = scratch.file("report"), trace = scratch.file("trace");
	std::vector<std::string> args = ipcmtest::sim_mode_options();
	args.push_back("--report=" + report);
	args.push_back("--trace=" + trace);
	args.insert(args.end(), options.begin(), options.end());
	// Ends the runner's own options: what follows is the program and its argument, so every option
	// has to be added before this point.
	args.push_back("--");
	args.push_back(SIM_PROBE);
	// An empty scenario adds no argument at all, rather than an empty one, which lets a test start
	// the probe bare.
	if (!scenario.empty())
		args.push_back(scenario);
	ipcmtest::Result r = ipcmtest::run_program(ipcmtest::runner_path(), args);
	return Outcome{r.status, r.out, ipcmtest::read_file(report), ipcmtest::read_file(trace)};
}

} // namespace

// Against the driver's twin (the kernel test bed) the layout lies in the
// physical region the guest reserved at 0x30000000.
bool on_twin()
{
	// Any mode option at all counts as the twin, so an option added there for another purpose
	// would also switch the addresses and skips below.
	return !ipcmtest::sim_mode_options().empty();
}

TEST(SimRunner, ServesAnUnmodifiedProgram)
{
	const bool twin = on_twin();
	// Both layouts have the same shape: the pool starts 0x400000 into the 0x800000 window and the
	// log 0x1000 into it. Only the base differs, so a change to one address needs the same change
	// in its twin form.
	Outcome r =
	    run({"--send=msg:7:1:param:42", "--log-text=probe log",
	         twin ? "--window=0x30000000,0x800000" : "--window=0xA0000000,0x800000",
	         twin ? "--pool=0x30400000,0x10000" : "--pool=0xA0400000,0x10000",
	         "--pos-offset=0x40", twin ? "--log-addr=0x30001000" : "--log-addr=0xA0001000"},
	        "basic");
	EXPECT_EQ(r.status, 0) << r.out << r.report;
	EXPECT_NE(r.out.find("log: probe log"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("basic ok"), std::string::npos) << r.out;
	// The length 6 is the five letters of "probe" plus the newline, which the report prints
	// escaped.
	EXPECT_NE(r.report.find("received ipcm_anon port 2 msg 0 buffer pos 0x00000 len 6 flushed "
	                        "text \"probe\\n\""),
	          std::string::npos)
	    << r.report;
	EXPECT_NE(r.report.find("pool: 2 taken, 2 returned, 0 held"), std::string::npos)
	    << r.report;
	EXPECT_NE(r.report.find("no violations"), std::string::npos) << r.report;
	// The parameter 42 given to --send comes back here in hex, 0x2a, padded to eight digits.
	EXPECT_NE(r.trace.find("rtos->app ipcm      port 7 msg 1 param 0x0000002a"),
	          std::string::npos)
	    << r.trace;
	EXPECT_NE(r.trace.find("app->rtos ipcm      port 1 msg 9 param 0x12345678"),
	          std::string::npos)
	    << r.trace;
}

TEST(SimRunner, ReportsViolationsAndStrictFailsOnThem)
{
	// Without --strict, violations appear only in the report and the status stays 0; the second
	// run repeats the scenario to show 121 in its place.
	Outcome r = run({}, "leak");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.report.find("violation: foreign release: pos 0x777"), std::string::npos)
	    << r.report;
	EXPECT_NE(r.report.find("violation: held at exit: pos 0x0 size 64, taken by the program"),
	          std::string::npos)
	    << r.report;
	Outcome s = run({"--strict"}, "leak");
	EXPECT_EQ(s.status, 121) << s.out;
}

TEST(SimRunner, KeepsThePoolAsTheDriverDoes)
{
	// Answered in the program (no request fault planned) or asked of
	// the runner (one planned): the same answers and the same accounts.
	for (const char *scenario : {"pool", "pool-fault"}) {
		// The pool is 65536 bytes, while 10007 buffers on 64-byte steps would need 640448, so the
		// count below can be reached only if returned places are handed out again.
		std::vector<std::string> options = {on_twin() ? "--pool=0x30200000,0x10000"
		                                              : "--pool=0x9F200000,0x10000",
		                                    "--pos-offset=0"};
		if (std::string(scenario) == "pool-fault")
			options.push_back("--fail-request=0x4920:1");
		Outcome r = run(options, scenario);
		EXPECT_EQ(r.status, 0) << scenario << "\n" << r.out << r.report;
		EXPECT_NE(r.report.find("pool: 10007 taken, 10007 returned, 0 held"),
		          std::string::npos)
		    << scenario << "\n"
		    << r.report;
		EXPECT_NE(r.report.find("violation: double release: pos 0x0 returned again by the "
		                        "program"),
		          std::string::npos)
		    << r.report;
		EXPECT_NE(r.report.find("violation: foreign release: pos 0x2000"),
		          std::string::npos)
		    << r.report;
		EXPECT_NE(r.report.find("violation: double release: pos 0x80"), std::string::npos)
		    << r.report;
	}
}

TEST(SimRunner, DescriptorsLeftOpenAcrossExecServeTheNewImage)
{
	Outcome r = run({"--send=msg:7:1:param:42"}, "exec");
	// Checked before the expectations, because 77 means the scenario could not run here, and the
	// status check would report it as a failure.
	if (r.status == 77)
		GTEST_SKIP() << "the program cannot exec itself here (emulated, no binfmt_misc)";
	EXPECT_EQ(r.status, 0) << r.out << r.report;
	EXPECT_NE(r.out.find("exec ok"), std::string::npos) << r.out;
	EXPECT_NE(r.report.find("pool: 1 taken, 1 returned, 0 held"), std::string::npos)
	    << r.report;
	EXPECT_NE(r.report.find("received ipcm      port 1 msg 9 param 0x12345678"),
	          std::string::npos)
	    << r.report;
}

TEST(SimRunner, InjectsFaults)
{
	if (on_twin())
		GTEST_SKIP() << "a wait on a kernel's node cannot fail with an errno, and /dev/mem is "
		                "the kernel's: --kernel refuses --fail-wait and --fail-open=mem";
	Outcome r =
	    run({"--fail-open=mem", "--no-buffers", "--fail-wait=anon:4", "--fail-read=anon"},
	        "faults");
	// Only the probe's status and output are checked: it meets the faults itself and prints
	// "faults ok" when satisfied.
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("faults ok"), std::string::npos) << r.out;
}

TEST(SimRunner, PassesTheExitStatusThrough)
{
	// An unknown scenario and a missing one both end in 2, a value distinct from success and from
	// the 121 of --strict.
	Outcome r = run({}, "no-such-scenario");
	EXPECT_EQ(r.status, 2);
	Outcome missing = run({}, "");
	EXPECT_EQ(missing.status, 2);
}
