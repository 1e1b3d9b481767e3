// SPDX-License-Identifier: MIT
//
// The hot paths through the C calls (cxx:0, the baseline) and through
// ipcm.hpp (cxx:1) in the same run, against the in-process simulator. Each
// benchmark runs a fixed number of calls, IPCM_BENCH_CALLS (default
// 100000), so that bench/count_instructions.sh can count the instructions
// of exactly that many under callgrind.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_rig.hpp"
#include "zero_cost_paths.hpp"

namespace
{

using ipcmbench::Rig;

constexpr uint32_t payload_len = 64;

bool ready(benchmark::State &state)
{
	if (Rig::get().ok())
		return true;
	state.SkipWithError("set-up failed");
	return false;
}

void BM_send_param(benchmark::State &state)
{
	if (!ready(state))
		return;
	const bool cxx = state.range(0) != 0;
	ipcm::AnonChannel &anon = Rig::get().anon();
	uint32_t value = 0;
	for (auto _ : state) {
		bool ok = cxx ? zc::cxx_send_param(anon, value) : zc::c_send_param(value);
		if (!ok) {
			state.SkipWithError("send_param failed");
			break;
		}
		value++;
	}
}

void BM_send_buffer(benchmark::State &state)
{
	if (!ready(state))
		return;
	const bool cxx = state.range(0) != 0;
	Rig &rig = Rig::get();
	for (auto _ : state) {
		bool ok = cxx ? zc::cxx_send_buffer(rig.port(), rig.anon(), payload_len)
		              : zc::c_send_buffer(payload_len);
		if (!ok) {
			state.SkipWithError("send of a buffer failed");
			break;
		}
	}
}

// Only the read is timed; the companion core's send before it is not.
template <class Read> void timed_reads(benchmark::State &state, Read read)
{
	Rig &rig = Rig::get();
	for (auto _ : state) {
		if (!ipcmbench::queue_payload(payload_len)) {
			state.SkipWithError("companion core found no pool buffer");
			break;
		}
		auto start = std::chrono::steady_clock::now();
		bool ok = read(rig);
		auto end = std::chrono::steady_clock::now();
		if (!ok) {
			state.SkipWithError("read failed");
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());
	}
}

void BM_read_msg(benchmark::State &state)
{
	if (!ready(state))
		return;
	if (state.range(0) != 0)
		timed_reads(state, [](Rig &rig) { return zc::cxx_read_msg(rig.msg()); });
	else
		timed_reads(state, [](Rig &) { return zc::c_read_msg(); });
}

void BM_read_piece(benchmark::State &state)
{
	if (!ready(state))
		return;
	ipcm::MsgChannel::Reader reader = Rig::get().msg().reader();
	if (state.range(0) != 0)
		timed_reads(state, [&](Rig &) { return zc::cxx_read_piece(reader, payload_len); });
	else
		timed_reads(state, [](Rig &) { return zc::c_read_piece(payload_len); });
}

// A parameter message sent and echoed by the companion core to the
// registered handler on the receive thread; the round trip is timed.
std::atomic<uint32_t> handled;

void BM_receive(benchmark::State &state)
{
	if (!ready(state))
		return;
	Rig &rig = Rig::get();
	handled = 0;
	bool ok = state.range(0) != 0 ? zc::cxx_register_counter(rig.anon(), &handled)
	                              : zc::c_register_counter(&handled);
	if (!ok) {
		state.SkipWithError("handler not registered");
		return;
	}
	rig.sim().set_echo(ipcmsim::Node::anon, true);
	uint32_t sent = 0;
	for (auto _ : state) {
		if (!zc::c_send_param(++sent)) {
			state.SkipWithError("send_param failed");
			break;
		}
		while (handled.load(std::memory_order_acquire) != sent)
			std::this_thread::yield();
	}
	rig.sim().set_echo(ipcmsim::Node::anon, false);
}

} // namespace

int main(int argc, char **argv)
{
	const char *env = std::getenv("IPCM_BENCH_CALLS");
	const benchmark::IterationCount calls = env ? std::atoll(env) : 100000;
	for (auto *b : {benchmark::RegisterBenchmark("BM_send_param", BM_send_param),
	                benchmark::RegisterBenchmark("BM_send_buffer", BM_send_buffer),
	                benchmark::RegisterBenchmark("BM_receive", BM_receive)})
		b->ArgName("cxx")->Arg(0)->Arg(1)->Iterations(calls);
	for (auto *b : {benchmark::RegisterBenchmark("BM_read_msg", BM_read_msg),
	                benchmark::RegisterBenchmark("BM_read_piece", BM_read_piece)})
		b->ArgName("cxx")->Arg(0)->Arg(1)->Iterations(calls)->UseManualTime();
	return ipcmbench::main(argc, argv);
}
