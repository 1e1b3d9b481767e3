// SPDX-License-Identifier: MIT
//
// The trace in the capture format (--trace-format=jsonl): what ipcmctl
// record writes on a board, written by the simulator for every descriptor
// that crosses, so that --replay can play it back.
#ifndef IPCM_SIM_RUNNER_CAPTURE_TRACE_HPP
#define IPCM_SIM_RUNNER_CAPTURE_TRACE_HPP

#include <cstdio>

#include "capture/capture.hpp"
#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

// The simulator's memory layout as a capture states it.
ipcmcap::Layout capture_layout(const Config &cfg);

// A descriptor that crossed as a capture event, at `time_us`.
ipcmcap::Event capture_event(const Descriptor &d, uint64_t time_us);

// Writes the capture's header to `f` now, then one line for every
// descriptor that crosses, timed from now.
void trace_jsonl(Simulator &sim, FILE *f);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CAPTURE_TRACE_HPP
