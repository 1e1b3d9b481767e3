// SPDX-License-Identifier: MIT
//
// Decoded descriptors for the trace, and the final report of ipcm_sim.
#ifndef IPCM_SIM_RUNNER_REPORT_HPP
#define IPCM_SIM_RUNNER_REPORT_HPP

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

// One line: direction, node, port, msg_id, then the parameter, or pos/len
// (with the flush of a buffer sent to the companion core when with_flush)
// and the payload as text or hex.
std::string describe(const Descriptor &d, bool with_flush);

// Console lines as the terminal is shown them: every byte below 0x20, 0x7F
// and every byte from 0x80 up as \xNN, counted.
class ConsoleCount
{
public:
	std::string shown(const std::string &line);
	size_t escaped() const { return escaped_; }

private:
	size_t escaped_ = 0;
};

// The trace's line: describe(), and for what the companion core sends
// "(queued #N)" as it is queued, then "(delivered #N)" as the program
// reads it or "(dropped #N)" as the library's uninit drain takes it unseen,
// N the same for both.
std::string trace_line(const Descriptor &d);

// The descriptors the program sent on every node since the start, those
// past the record limit included: the total beside the first ones listed.
uint64_t received_total(const Simulator &sim);

// The received descriptors (the first 20, and their total when there are
// more) and the pool's accounts unless quiet, then every violation, or that there is none unless
// quiet.
void write_report(FILE *f, const Simulator &sim, const std::vector<std::string> &violations,
                  bool quiet);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_REPORT_HPP
