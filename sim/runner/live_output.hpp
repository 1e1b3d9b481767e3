// SPDX-License-Identifier: MIT
//
// What the runner shows while the program runs: the companion core's
// console lines on standard error, and the trace (decoded lines, or a
// capture).
#ifndef IPCM_SIM_RUNNER_LIVE_OUTPUT_HPP
#define IPCM_SIM_RUNNER_LIVE_OUTPUT_HPP

#include <cstddef>
#include <cstdio>
#include <memory>

#include "ipcmsim/simulator.hpp"
#include "runner/capture_trace.hpp"
#include "runner/options.hpp"
#include "runner/report.hpp"

namespace ipcmsim::runner
{

class LiveOutput
{
public:
	// Shows what crosses `sim` from now on; `trace` is null for no trace.
	// sim and trace must outlive this.
	LiveOutput(const Options &o, Simulator &sim, FILE *trace);
	LiveOutput(const LiveOutput &) = delete;
	LiveOutput &operator=(const LiveOutput &) = delete;

	// Once the program has ended: ends a capture with what it never read.
	void finish();
	// Bytes of console lines shown escaped; read after the run.
	size_t console_escaped() const { return console_.escaped(); }

private:
	ConsoleCount console_; // written under the simulator's lock
	std::unique_ptr<CaptureTrace> capture_;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_LIVE_OUTPUT_HPP
