// SPDX-License-Identifier: MIT
//
// The trace in the capture format (--trace-format=jsonl or pcapng): what
// ipcmctl record writes on a board, written by the simulator for every
// descriptor that crosses, so that --replay can play it back and Wireshark
// show it. Written as it happens: what the program sends when the
// companion core takes it, what the companion core sends when the program
// reads it (or an uninit drain drops it), with the time it was queued.
#ifndef IPCM_SIM_RUNNER_CAPTURE_TRACE_HPP
#define IPCM_SIM_RUNNER_CAPTURE_TRACE_HPP

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "capture/capture.hpp"
#include "capture/writer.hpp"
#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

// The simulator's memory layout as a capture states it.
ipcmcap::Layout capture_layout(const Config &cfg);

// A descriptor that crossed as a capture event, at `time_us`.
ipcmcap::Event capture_event(const Descriptor &d, uint64_t time_us);

class CaptureTrace
{
public:
	// Writes the capture's header to `f` now and traces every descriptor
	// that crosses `sim` from then on, timed from now.
	CaptureTrace(Simulator &sim, FILE *f, ipcmcap::Format format);
	// What the companion core queued and the program never read, as
	// "unread" lines at the end. Call once the program has ended.
	void finish();

private:
	void on_descriptor(const Descriptor &d);
	uint64_t now_us() const;
	// Microseconds from the start at steady-clock nanoseconds `ns`, kept
	// between the last line's time and now.
	uint64_t at_us(uint64_t ns, uint64_t now) const;

	std::unique_ptr<ipcmcap::Writer> writer_;
	std::chrono::steady_clock::time_point start_;
	uint64_t last_us_ = 0; // the time of the last line written
	// Sent to the program and not yet read, by sequence number: bounded by
	// what is queued, not by the run's length.
	std::map<uint64_t, ipcmcap::Event> queued_;
	Simulator &sim_;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CAPTURE_TRACE_HPP
