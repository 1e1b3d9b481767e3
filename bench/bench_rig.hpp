// SPDX-License-Identifier: MIT
//
// The set-up the benchmarks share: one simulated driver and companion core
// in this process, the port core, the anonymous channel and the message
// channel opened once for the whole run (through the owners of ipcm.hpp, so
// that the C and the C++ paths run on one set-up), and the hot paths as
// small functions, so that the timing and the allocation-counting programs
// run exactly the same calls.
#ifndef IPCM_BENCH_RIG_HPP
#define IPCM_BENCH_RIG_HPP

#include <cstdint>
#include <optional>

#include <benchmark/benchmark.h>

#include "ipcm.h"
#include "ipcm.hpp"
#include "ipcmsim/simulator.hpp"

namespace ipcmbench
{

// Port of the anonymous channel that parameter messages go to: not the
// console port 2, which shows text lines.
constexpr uint8_t param_port = 3;

// Opens everything on first use; close() tears it down and reports the pool's
// accounts on stderr (non-zero when a violation or a held buffer remains).
class Rig
{
public:
	static Rig &get();
	static int close();

	ipcmsim::Simulator &sim() { return sim_; }
	bool ok() const { return ok_; }
	ipcm::Port &port() { return *port_; }
	ipcm::AnonChannel &anon() { return *anon_; }
	ipcm::MsgChannel &msg() { return *msg_; }

private:
	Rig();
	ipcmsim::Simulator sim_;
	std::optional<ipcm::Port> port_;
	std::optional<ipcm::AnonChannel> anon_;
	std::optional<ipcm::MsgChannel> msg_;
	bool ok_ = false;
};

// One ipcm_get_buff and one ipcm_release_buff of `size` bytes; false when
// either fails.
bool get_release(int size);

// Pack a buffer of `len` bytes into a descriptor (which flushes it).
bool pack(void *buf, int len, MsgData *msg);

// One parameter message on the anonymous channel.
bool send_param(uint32_t param);

// Have the companion core send one buffer message of `len` bytes on the
// message channel; false when the pool has no buffer for it.
bool queue_payload(uint32_t len);

// Read the payload queued last with ipcm_msg_read_data in pieces of at most
// `piece` bytes; false unless exactly `len` bytes came in one or more pieces.
bool read_pieces(uint32_t len, uint32_t piece);

// Custom main for both programs: runs the benchmarks, then Rig::close().
int main(int argc, char **argv);

} // namespace ipcmbench

#endif // IPCM_BENCH_RIG_HPP
