// SPDX-License-Identifier: MIT
//
// Heap allocations on the library's hot paths, through the C calls and
// through ipcm.hpp, counted over a fixed number of calls against the
// in-process simulator. The counters:
//   lib_allocs   allocations made by the library or by the code of ipcm.hpp
//                (expected: 0; one per registration of a handler callable)
//   all_allocs   every allocation meanwhile, the simulator's included
// Exits non-zero when the library allocated on any path, or more than once
// for a registration.
#include <atomic>
#include <cstdio>
#include <thread>

#include "alloc_counter.hpp"
#include "bench_rig.hpp"
#include "zero_cost_paths.hpp"

#ifndef IPCM_BENCH_LIB_SONAME
#error "IPCM_BENCH_LIB_SONAME names the shared object holding the library"
#endif
#ifndef IPCM_BENCH_PATHS_SONAME
#error "IPCM_BENCH_PATHS_SONAME names the shared object holding the C++ paths"
#endif

namespace
{

using ipcmbench::Rig;

constexpr int calls = 1000;
std::atomic<int> allocating_paths{0};

bool ready(benchmark::State &state)
{
	static const bool counter_ok =
	    allocount::setup(IPCM_BENCH_LIB_SONAME, reinterpret_cast<const void *>(&ipcm_get_buff),
	                     IPCM_BENCH_PATHS_SONAME);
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

// `allowed`: the library's allocations the path may make.
void report(benchmark::State &state, const allocount::Counts &c, uint64_t allowed = 0)
{
	state.counters["lib_allocs"] = static_cast<double>(c.lib);
	state.counters["all_allocs"] = static_cast<double>(c.all);
	if (c.lib != allowed)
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

// ---- The same paths through ipcm.hpp.

void BM_allocs_cxx_send_param(benchmark::State &state)
{
	if (!ready(state))
		return;
	ipcm::AnonChannel &anon = Rig::get().anon();
	uint32_t param = 0;
	allocount::arm();
	for (auto _ : state)
		if (!zc::cxx_send_param(anon, param++)) {
			state.SkipWithError("AnonChannel::send_param failed");
			break;
		}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_cxx_send_param)->Iterations(calls);

void BM_allocs_cxx_send_buffer(benchmark::State &state)
{
	if (!ready(state))
		return;
	Rig &rig = Rig::get();
	allocount::arm();
	for (auto _ : state)
		if (!zc::cxx_send_buffer(rig.port(), rig.anon(), 256)) {
			state.SkipWithError("AnonChannel::send of a Buffer failed");
			break;
		}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_cxx_send_buffer)->Iterations(calls);

void BM_allocs_cxx_read_msg(benchmark::State &state)
{
	if (!ready(state))
		return;
	Rig &rig = Rig::get();
	allocount::arm();
	for (auto _ : state)
		if (!ipcmbench::queue_payload(256) || !zc::cxx_read_msg(rig.msg())) {
			state.SkipWithError("MsgChannel::read failed");
			break;
		}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_cxx_read_msg)->Iterations(calls);

void BM_allocs_cxx_read_piece(benchmark::State &state)
{
	if (!ready(state))
		return;
	ipcm::MsgChannel::Reader reader = Rig::get().msg().reader();
	allocount::arm();
	for (auto _ : state)
		if (!ipcmbench::queue_payload(256) || !zc::cxx_read_piece(reader, 256)) {
			state.SkipWithError("MsgChannel::Reader::next failed");
			break;
		}
	report(state, allocount::disarm());
}
BENCHMARK(BM_allocs_cxx_read_piece)->Iterations(calls);

// A handler stored as a callable: one allocation per registration.
void BM_allocs_cxx_register_handler(benchmark::State &state)
{
	if (!ready(state))
		return;
	ipcm::AnonChannel &anon = Rig::get().anon();
	allocount::arm();
	for (auto _ : state)
		if (!zc::cxx_register_handler(anon)) {
			state.SkipWithError("AnonChannel::on_message failed");
			break;
		}
	report(state, allocount::disarm(), static_cast<uint64_t>(state.iterations()));
}
BENCHMARK(BM_allocs_cxx_register_handler)->Iterations(calls);

// Parameter messages echoed by the companion core to a callable handler on
// the receive thread: none once it is registered.
void BM_allocs_cxx_handler_receive(benchmark::State &state)
{
	if (!ready(state))
		return;
	Rig &rig = Rig::get();
	// Static: the handler stays registered after the run.
	static std::atomic<uint32_t> handled;
	handled = 0;
	if (!zc::cxx_register_counter(rig.anon(), &handled)) {
		state.SkipWithError("AnonChannel::on_message failed");
		return;
	}
	rig.sim().set_echo(ipcmsim::Node::anon, true);
	uint32_t sent = 0;
	allocount::arm();
	for (auto _ : state) {
		if (!zc::cxx_send_param(rig.anon(), ++sent)) {
			state.SkipWithError("AnonChannel::send_param failed");
			break;
		}
		while (handled.load(std::memory_order_acquire) != sent)
			std::this_thread::yield();
	}
	allocount::Counts c = allocount::disarm();
	rig.sim().set_echo(ipcmsim::Node::anon, false);
	report(state, c);
}
BENCHMARK(BM_allocs_cxx_handler_receive)->Iterations(calls);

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
