// SPDX-License-Identifier: MIT
#include "queue_paths.hpp"

#include <sys/epoll.h>

#include <new>

#include <benchmark/benchmark.h>

namespace qp
{

namespace
{

// Opens an anonymous queue on the heap and empties it, or a message channel, in one epoll loop.
// Both takers share that loop by passing in their own non-blocking read. A wait that brings no
// event within 5000 ms ends it with a short count.
constexpr int wait_ms = 5000;

void touch(const ipcm::Received &r)
{
	uint32_t v = r.param();
	if (!r.payload().empty())
		v += static_cast<uint32_t>(r.payload()[0]);
	benchmark::DoNotOptimize(v);
}

// Takes from `next` until it would block, after each wake-up.
template <class Next> long take(int ep, long count, Next next)
{
	long got = 0;
	while (got < count) {
		struct epoll_event ev;
		if (epoll_wait(ep, &ev, 1, wait_ms) != 1)
			break;
		// The inner loop checks the read alone, so `got` can pass `count`.
		for (ipcm::Result<ipcm::Received> r = next(); r; r = next()) {
			touch(*r);
			got++;
		}
	}
	return got;
}

} // namespace

ipcm::AnonQueue *open_queue(ipcm::Port &port, std::size_t capacity)
{
	ipcm::Result<ipcm::AnonQueue> q = ipcm::AnonQueue::open(port, capacity);
	if (!q)
		return nullptr;
	return new (std::nothrow) ipcm::AnonQueue(std::move(*q));
}

void close_queue(ipcm::AnonQueue *q)
{
	delete q;
}

long take_queued(ipcm::AnonQueue &q, int ep, long count)
{
	return take(ep, count, [&q] { return q.try_pop(); });
}

long take_read(ipcm::MsgChannel &msg, int ep, long count)
{
	return take(ep, count, [&msg] { return msg.try_read(); });
}

} // namespace qp
