// SPDX-License-Identifier: MIT
//
// ipcm_sim: runs an unmodified program against the simulated driver and
// companion core.
//
//   ipcm_sim [options] -- PROGRAM [ARGS...]
//
// The simulator lives in this process; the program gets the preloaded
// interposer, which forwards its device calls over a control socket, or,
// under --kernel, runs as it is against the driver's twin in the kernel,
// which hands them to this process (kernel_mode.hpp). The
// simulator's own output goes to standard error or to the named files,
// never to the program's standard output.
//
// Here: what a run does, step by step; each step is in the file named for
// it (the options in options.cpp and options_*.cpp, the companion core's
// side in companion.cpp, the console and the trace in live_output.cpp,
// the program's run in program_run.cpp, the report and the exit status in
// final_report.cpp). The scenarios played come from the registry
// (ipcmsim/scenarios.hpp) that the libraries linked in fill.
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

#include "ipcmsim/simulator.hpp"
#include "runner/child.hpp"
#include "runner/companion.hpp"
#include "runner/final_report.hpp"
#include "runner/kernel_mode.hpp"
#include "runner/launch.hpp"
#include "runner/live_output.hpp"
#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/program_run.hpp"
#include "runner/replay.hpp"
#include "runner/watchdog.hpp"

using namespace ipcmsim;
using namespace ipcmsim::runner;

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	// The program runs as the same user: it may not read or trace the
	// runner's memory (/proc/PID/mem, ptrace), where the accounts are.
	prctl(PR_SET_DUMPABLE, 0);
	block_forwarded_signals(); // before the first thread
	block_child_signal();
	const std::unique_ptr<Replay> replay = Replay::load(o);
	const KernelTwin twin = open_kernel_twin(o); // --kernel: the layout in its region
	const Launch launch = plan_launch(o);
	Outputs out(o.trace, o.report);

	Simulator sim(simulator_config(o));
	LiveOutput live(o, sim, out.trace());
	Companion companion(o, sim, replay.get());

	Watchdog dog(o, out.report());
	const RunEnd end = run_program(o, launch, sim, companion.scenario(), dog, twin);
	live.finish();
	const int code =
	    report_run(o, sim, end, {companion.scenario(), replay.get(), live.console_escaped()},
	               out.report());
	dog.disarm();
	if (end.left.unreachable) {
		// A thread still serves the connection: no orderly end for it.
		std::fflush(nullptr); // the trace too
		_exit(code);
	}
	return code;
}
