// SPDX-License-Identifier: MIT
//
// The loop side of the anonymous queue's benchmark, and of its baseline on
// the message channel, in a shared object of their own
// (libipcm_bench_queue_paths) so that the allocation counter counts what
// they and the queue's handler allocate as the library's.
#ifndef IPCM_BENCH_QUEUE_PATHS_HPP
#define IPCM_BENCH_QUEUE_PATHS_HPP

#include <cstddef>

#include "ipcm.hpp"

namespace qp
{

// An AnonQueue of `capacity` on the port, or nullptr.
ipcm::AnonQueue *open_queue(ipcm::Port &port, std::size_t capacity);
void close_queue(ipcm::AnonQueue *q);

// Waits on the epoll set `ep` (which watches the queue's or the channel's
// descriptor) and takes `count` messages, each touched and dropped (its
// buffer returned). Returns how many it took: fewer when a wait ran out.
long take_queued(ipcm::AnonQueue &q, int ep, long count);
long take_read(ipcm::MsgChannel &msg, int ep, long count);

} // namespace qp

#endif // IPCM_BENCH_QUEUE_PATHS_HPP
