// SPDX-License-Identifier: MIT
//
// The throughput benchmark's load, the same in this process and in a
// program under the ipcm_sim runner: `senders` threads, each sending
// `count` buffer messages of `len` bytes on the anonymous channel (port 3
// and up, one port a sender) with at most `window` of its own in flight;
// the companion core echoes every one to the handler, which counts them per
// sender. A sender whose window is full waits (on a futex) for its echoes.
// Needs the port core and the anonymous channel open; registers its own
// handler.
#ifndef IPCM_BENCH_ECHO_LOAD_HPP
#define IPCM_BENCH_ECHO_LOAD_HPP

#include <cstdint>

namespace ipcmbench
{

// Messages a second over the whole load, or -1 when a call failed.
double echo_throughput(int senders, int count, uint32_t len, int window);

// The same load over a raw SOCK_SEQPACKET socket pair, what any path costs
// at least: each sender fills one of its own `window` slots of `len` bytes
// and writes an 8-byte descriptor of it; a thread echoes every descriptor
// back, another reads them and counts them per sender. No library call.
double raw_echo_throughput(int senders, int count, uint32_t len, int window);

} // namespace ipcmbench

#endif // IPCM_BENCH_ECHO_LOAD_HPP
