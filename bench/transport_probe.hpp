// SPDX-License-Identifier: MIT
//
// What the transport benchmark measures, the same way on every path (the
// in-process simulator, the ipcm_sim runner, a raw socket pair): round
// trips of one 8-byte parameter message out and back to a handler on a
// receive thread, timed one by one, and a one-way flood; and the context
// switches of a process's threads, from /proc.
#ifndef IPCM_BENCH_TRANSPORT_PROBE_HPP
#define IPCM_BENCH_TRANSPORT_PROBE_HPP

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

#include "thread_annotations.hpp"

namespace ipcmbench
{

// The handler's side: counts arrivals; the sender waits for a count.
class Arrivals
{
public:
	void arrive()
	{
		{
			ipcm_sync::Lock l(mu_);
			n_++;
		}
		cv_.notify_one();
	}
	void wait_for(uint64_t n)
	{
		ipcm_sync::Lock l(mu_);
		while (n_ < n)
			cv_.wait(l);
	}
	uint64_t count()
	{
		ipcm_sync::Lock l(mu_);
		return n_;
	}

private:
	ipcm_sync::Mutex mu_;
	ipcm_sync::CondVar cv_;
	uint64_t n_ IPCM_GUARDED_BY(mu_) = 0;
};

struct RoundTrips {
	double median_ns = 0, mean_ns = 0;
};

// k round trips: send(i), then the wait for its arrival, each timed.
RoundTrips round_trips(const std::function<bool(uint32_t)> &send, Arrivals &arrivals, int k);

// k sends, then sync() (which returns once every send has been taken);
// nanoseconds per send, or -1 when a send failed.
double flood(const std::function<bool(uint32_t)> &send, const std::function<void()> &sync, int k);

// Voluntary and involuntary context switches of every thread of process
// pid so far.
uint64_t context_switches(pid_t pid);

// The CPUs this thread may run on, out of those the program was started
// on (its inherited mask, read at the first call): pinned, the first of
// them; free, all of them.
void pin(bool pinned);

} // namespace ipcmbench

#endif // IPCM_BENCH_TRANSPORT_PROBE_HPP
