// SPDX-License-Identifier: MIT
//
// The program's run: started with its connection to the simulator (and
// the control socket, when asked for), served until it and the
// descendants that keep the connection have ended, watched for a stalled
// scenario.
#ifndef IPCM_SIM_RUNNER_PROGRAM_RUN_HPP
#define IPCM_SIM_RUNNER_PROGRAM_RUN_HPP

#include <string>

#include "ipcmsim/simulator.hpp"
#include "runner/child.hpp"
#include "runner/kernel_mode.hpp"
#include "runner/launch.hpp"
#include "runner/options.hpp"

namespace ipcmsim::runner
{

class Watchdog;

// Seconds a scenario may wait for a program that makes no progress.
constexpr int stall_seconds = 3;

// How the run ended.
struct RunEnd {
	ChildEnd child;
	Leftovers left;
	std::string stalled;           // what a stalled scenario waited for, or ""
	bool ended_by_request = false; // a control connection's "end"
};

// Runs the program and serves it from `sim` until it has ended: over its
// connection, or through the driver's twin when twin.fd is open (which the
// run closes). When left.unreachable, a connection is still served by a
// thread left running: the runner must then end with _exit().
// The watchdog is armed once the program has ended.
RunEnd run_program(const Options &o, const Launch &launch, Simulator &sim, Scenario *scenario,
                   Watchdog &dog, const KernelTwin &twin);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_PROGRAM_RUN_HPP
