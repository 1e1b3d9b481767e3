// SPDX-License-Identifier: MIT
//
// The hot paths twice, through the C calls and through ipcm.hpp, doing the
// same work, so that their costs can be set side by side. They live in a
// shared object of their own (libipcm_bench_paths), which lets the
// allocation counter and the instruction count tell them from the
// simulator. Set up by the Rig; each returns false when its path failed.
#ifndef IPCM_BENCH_ZERO_COST_PATHS_HPP
#define IPCM_BENCH_ZERO_COST_PATHS_HPP

#include <atomic>
#include <cstdint>

#include "ipcm.hpp"

namespace zc
{

// Port of the parameter and buffer messages sent: not the console port 2.
constexpr uint8_t port = 3;

// One parameter message on the anonymous channel.
bool c_send_param(uint32_t value);
bool cxx_send_param(ipcm::AnonChannel &anon, uint32_t value);

// A pool buffer of `len` bytes taken, packed (which flushes it) and sent on
// the anonymous channel; the companion core returns it.
bool c_send_buffer(uint32_t len);
bool cxx_send_buffer(ipcm::Port &port, ipcm::AnonChannel &anon, uint32_t len);

// The buffer message the companion core queued on the message channel read
// whole, invalidated, its first and last bytes read, and its buffer
// returned.
bool c_read_msg();
bool cxx_read_msg(ipcm::MsgChannel &msg);

// One piece of at most `max` bytes from the piecewise reader, told from a
// parameter, its first and last bytes read.
bool c_read_piece(uint32_t max);
bool cxx_read_piece(ipcm::MsgChannel::Reader &reader, uint32_t max);

// A handler stored as a callable with a capture that a plain function
// pointer could not hold.
bool cxx_register_handler(ipcm::AnonChannel &anon);

// A handler that reads each message's parameter and counts the messages in
// `*count`: a C function, and a callable through ipcm.hpp.
bool c_register_counter(std::atomic<uint32_t> *count);
bool cxx_register_counter(ipcm::AnonChannel &anon, std::atomic<uint32_t> *count);
int c_handler(uintptr_t count, const AnonMsg *msg);

} // namespace zc

#endif // IPCM_BENCH_ZERO_COST_PATHS_HPP
