// SPDX-License-Identifier: MIT
//
// Heap allocations on the library's hot paths, counted over a fixed number
// of calls against the in-process simulator. The counters:
//   lib_allocs   allocations made by the library (expected: 0)
//   all_allocs   every allocation meanwhile, the simulator's included
// Exits non-zero when the library allocated on any path.
#include <atomic>
#include <cstdio>

#include "alloc_counter.hpp"
#include "bench_rig.hpp"

#ifndef IPCM_BENCH_LIB_SONAME
#error "IPCM_BENCH_LIB_SONAME names the shared object holding the library"
#endif

namespace
{

using ipcmbench::Rig;

constexpr int calls = 1000;
std::atomic<int> allocating_paths{0};

bool ready(benchmark::State &state)
{
	static const bool counter_ok =
	    allocount::setup(IPCM_BENCH_LIB_SONAME, reinterpret_cast<const void *>(&ipcm_get_buff));
	if (!counter_ok) {
		state.SkipWithError("allocation counter unusable");
		return false;
	}
	if (!Rig::get().ok()) {
		state.SkipWithError("set-up failed");
		return false;
	}
	return true;
}

void report(benchmark::State &state, const allocount::Counts &c)
{
	state.counters["lib_allocs"] = static_cast<double>(c.lib);
	state.counters["all_allocs"] = static_cast<double>(c.all);
	if (c.lib != 0)
		allocating_paths++;
}

void BM_allocs_get_release_buff(benchmark::State &state)
{
	if (!ready(state))
		return;
	allocount::arm();
	for (auto _ : state)
		if (!ipcmbench::get_release(static_cast<int>(state.range(0)))) {
			state.SkipWithError("ipcm_get_buff/ipcm_release_buff failed");
			break;
		}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_get_release_buff)->Arg(64)->Iterations(calls);

void BM_allocs_data_packed(benchmark::State &state)
{
	if (!ready(state))
		return;
	void *buf = ipcm_get_buff(256);
	if (buf == nullptr) {
		state.SkipWithError("no pool buffer");
		return;
	}
	MsgData msg{};
	allocount::arm();
	for (auto _ : state)
		if (!ipcmbench::pack(buf, 256, &msg)) {
			state.SkipWithError("ipcm_data_packed failed");
			break;
		}
	report(state, allocount::disarm());
	ipcm_release_buff(buf);
}
BENCHMARK(BM_allocs_data_packed)->Iterations(calls);

void BM_allocs_anon_send_param(benchmark::State &state)
{
	if (!ready(state))
		return;
	uint32_t param = 0;
	allocount::arm();
	for (auto _ : state)
		if (!ipcmbench::send_param(param++)) {
			state.SkipWithError("ipcm_anon_send_param failed");
			break;
		}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_anon_send_param)->Iterations(calls);

void BM_allocs_msg_read_data(benchmark::State &state)
{
	if (!ready(state))
		return;
	const auto len = static_cast<uint32_t>(state.range(0));
	const auto piece = static_cast<uint32_t>(state.range(1));
	allocount::arm();
	for (auto _ : state) {
		if (!ipcmbench::queue_payload(len)) {
			state.SkipWithError("companion core found no pool buffer");
			break;
		}
		if (!ipcmbench::read_pieces(len, piece)) {
			state.SkipWithError("ipcm_msg_read_data gave a wrong piece");
			break;
		}
	}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_msg_read_data)->Args({4095, 256})->Iterations(calls);

} // namespace

int main(int argc, char **argv)
{
	int rc = ipcmbench::main(argc, argv);
	if (allocating_paths.load() != 0) {
		fprintf(stderr, "the library allocated on %d path(s)\n", allocating_paths.load());
		rc = 1;
	}
	return rc;
}
