// SPDX-License-Identifier: MIT
//
// The anonymous queue in an epoll loop: bursts of `burst` messages sent by
// the in-process companion core, taken by the loop with try_pop(), in
// messages per second; beside it the same bursts on the message channel
// taken with try_read() (the baseline: no receive thread, no queue). The
// counters:
//   msgs_per_s        messages taken per second of the whole round (the
//                     companion core's sends included)
//   lib_allocs_per_msg  allocations by the library, the queue and the loop
//                     per message (expected: 0)
// Run pinned for figures that repeat: taskset -c 0 ipcm_bench_anon_queue.
// Exits non-zero when a message was lost or anything allocated per message.
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "ipcmsim/simulator.hpp"
#include "queue_paths.hpp"

#ifndef IPCM_BENCH_LIB_SONAME
#error "IPCM_BENCH_LIB_SONAME names the shared object holding the library"
#endif
#ifndef IPCM_BENCH_PATHS_SONAME
#error "IPCM_BENCH_PATHS_SONAME names the shared object holding the loop side"
#endif

namespace
{

using ipcmsim::Node;

constexpr uint8_t port_id = 3;
constexpr std::size_t capacity = 4096;
int faults = 0;

struct Setup {
	ipcmsim::Simulator sim;
	std::optional<ipcm::Port> port;
	std::optional<ipcm::MsgChannel> msg;
	ipcm::AnonQueue *queue = nullptr;
	int ep_queue = -1, ep_msg = -1;
	bool ok = false;

	Setup()
	{
		ipcm::Result<ipcm::Port> p = ipcm::Port::open();
		if (!p)
			return;
		port.emplace(std::move(*p));
		ipcm::Result<ipcm::MsgChannel> m = ipcm::MsgChannel::open(*port);
		if (!m)
			return;
		msg.emplace(std::move(*m));
		queue = qp::open_queue(*port, capacity);
		ep_queue = watch(queue ? queue->fd() : -1);
		ep_msg = watch(msg->fd());
		ok = queue != nullptr && ep_queue >= 0 && ep_msg >= 0;
	}
	~Setup()
	{
		qp::close_queue(queue);
		close(ep_queue);
		close(ep_msg);
	}
	static int watch(int fd)
	{
		if (fd < 0)
			return -1;
		int ep = epoll_create1(EPOLL_CLOEXEC);
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.fd = fd;
		if (ep >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
			close(ep);
			return -1;
		}
		return ep;
	}
};

Setup &setup()
{
	static Setup s;
	return s;
}

bool ready(benchmark::State &state)
{
	static const bool counter_ok =
	    allocount::setup(IPCM_BENCH_LIB_SONAME, reinterpret_cast<const void *>(&ipcm_get_buff),
	                     IPCM_BENCH_PATHS_SONAME);
	if (!counter_ok || !setup().ok) {
		state.SkipWithError(counter_ok ? "set-up failed" : "allocation counter unusable");
		return false;
	}
	return true;
}

// One round: the companion core sends a burst, the loop takes it.
template <class Take> void run(benchmark::State &state, Node node, bool buffers, Take take)
{
	if (!ready(state))
		return;
	Setup &s = setup();
	const long burst = state.range(0);
	const uint8_t payload[64] = {1};
	long taken = 0;
	allocount::Counts allocs{0, 0};
	for (auto _ : state) {
		for (long i = 0; i < burst; i++) {
			if (buffers)
				s.sim.send_buffer(node, port_id, 1, payload, sizeof(payload));
			else
				s.sim.send_param(node, port_id, 1, static_cast<uint32_t>(i));
		}
		allocount::arm();
		const long got = take(s, burst);
		const allocount::Counts c = allocount::disarm();
		allocs.lib += c.lib;
		allocs.all += c.all;
		taken += got;
		if (got != burst) {
			state.SkipWithError("messages lost");
			faults++;
			break;
		}
		// Keep the simulator's records from growing over the run.
		state.PauseTiming();
		s.sim.reset_records();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(taken);
	state.counters["msgs_per_s"] =
	    benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
	state.counters["lib_allocs_per_msg"] =
	    taken ? static_cast<double>(allocs.lib) / static_cast<double>(taken) : 0.0;
	if (allocs.lib != 0)
		faults++;
	(void)node;
}

void BM_anon_queue_param(benchmark::State &state)
{
	run(state, Node::anon, false,
	    [](Setup &s, long n) { return qp::take_queued(*s.queue, s.ep_queue, n); });
}
BENCHMARK(BM_anon_queue_param)->Arg(256)->Arg(2048)->UseRealTime();

void BM_anon_queue_buffer(benchmark::State &state)
{
	run(state, Node::anon, true,
	    [](Setup &s, long n) { return qp::take_queued(*s.queue, s.ep_queue, n); });
}
BENCHMARK(BM_anon_queue_buffer)->Arg(256)->Arg(2048)->UseRealTime();

void BM_baseline_msg_try_read_param(benchmark::State &state)
{
	run(state, Node::msg, false,
	    [](Setup &s, long n) { return qp::take_read(*s.msg, s.ep_msg, n); });
}
BENCHMARK(BM_baseline_msg_try_read_param)->Arg(256)->Arg(2048)->UseRealTime();

void BM_baseline_msg_try_read_buffer(benchmark::State &state)
{
	run(state, Node::msg, true,
	    [](Setup &s, long n) { return qp::take_read(*s.msg, s.ep_msg, n); });
}
BENCHMARK(BM_baseline_msg_try_read_buffer)->Arg(256)->Arg(2048)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (faults != 0)
		std::fprintf(stderr,
		             "ipcm_bench_anon_queue: %d benchmarks lost messages or allocated\n",
		             faults);
	return faults != 0 ? 1 : 0;
}
