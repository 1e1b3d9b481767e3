// SPDX-License-Identifier: MIT
//
// Timings of the library's hot paths against the in-process simulator. The
// simulator's own costs (an intercepted request, a socket write) are part of
// every figure; compare runs on one machine, not with the hardware.
#include <chrono>
#include <vector>

#include "bench_rig.hpp"

namespace
{

using ipcmbench::Rig;

void BM_get_release_buff(benchmark::State &state)
{
	if (!Rig::get().ok()) {
		state.SkipWithError("set-up failed");
		return;
	}
	const int size = static_cast<int>(state.range(0));
	for (auto _ : state) {
		if (!ipcmbench::get_release(size)) {
			state.SkipWithError("ipcm_get_buff/ipcm_release_buff failed");
			break;
		}
	}
}
// The simulator keeps a record of every request: a fixed count bounds it.
constexpr int64_t fast_calls = 300000;

BENCHMARK(BM_get_release_buff)->Arg(64)->Arg(4095)->Iterations(fast_calls);

// The same with the pool cut into many holes (every other 64-byte buffer
// held): the simulator's allocator on its segment tree, not on its walk of
// a few free runs.
void BM_get_release_buff_fragmented(benchmark::State &state)
{
	if (!Rig::get().ok()) {
		state.SkipWithError("set-up failed");
		return;
	}
	std::vector<int> all, held;
	for (int pos; (pos = ipcm_get_buff_to_pos(64)) >= 0;)
		all.push_back(pos);
	for (size_t i = 0; i < all.size(); i++)
		if (i % 2)
			held.push_back(all[i]);
		else
			ipcm_release_buff_by_pos(all[i]);
	const int size = static_cast<int>(state.range(0));
	for (auto _ : state) {
		if (!ipcmbench::get_release(size)) {
			state.SkipWithError("ipcm_get_buff/ipcm_release_buff failed");
			break;
		}
	}
	state.counters["holes"] = static_cast<double>(all.size() - held.size());
	for (int pos : held)
		ipcm_release_buff_by_pos(pos);
}
BENCHMARK(BM_get_release_buff_fragmented)->Arg(64)->Iterations(fast_calls);

void BM_data_packed(benchmark::State &state)
{
	if (!Rig::get().ok()) {
		state.SkipWithError("set-up failed");
		return;
	}
	const int len = static_cast<int>(state.range(0));
	void *buf = ipcm_get_buff(len);
	if (buf == nullptr) {
		state.SkipWithError("no pool buffer");
		return;
	}
	MsgData msg{};
	for (auto _ : state) {
		if (!ipcmbench::pack(buf, len, &msg)) {
			state.SkipWithError("ipcm_data_packed failed");
			break;
		}
	}
	ipcm_release_buff(buf);
}
BENCHMARK(BM_data_packed)->Arg(16)->Arg(4095)->Iterations(fast_calls);

void BM_anon_send_param(benchmark::State &state)
{
	if (!Rig::get().ok()) {
		state.SkipWithError("set-up failed");
		return;
	}
	uint32_t param = 0;
	for (auto _ : state) {
		if (!ipcmbench::send_param(param++)) {
			state.SkipWithError("ipcm_anon_send_param failed");
			break;
		}
	}
}
BENCHMARK(BM_anon_send_param)->Iterations(fast_calls);

// A payload of range(0) bytes read with ipcm_msg_read_data in pieces of at
// most range(1) bytes. Only the reads are timed; the companion core's send
// of each payload is not.
void BM_msg_read_data(benchmark::State &state)
{
	if (!Rig::get().ok()) {
		state.SkipWithError("set-up failed");
		return;
	}
	const auto len = static_cast<uint32_t>(state.range(0));
	const auto piece = static_cast<uint32_t>(state.range(1));
	for (auto _ : state) {
		if (!ipcmbench::queue_payload(len)) {
			state.SkipWithError("companion core found no pool buffer");
			break;
		}
		auto start = std::chrono::steady_clock::now();
		bool ok = ipcmbench::read_pieces(len, piece);
		auto end = std::chrono::steady_clock::now();
		if (!ok) {
			state.SkipWithError("ipcm_msg_read_data gave a wrong piece");
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());
	}
	state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_msg_read_data)
    ->Args({64, 4095})
    ->Args({4095, 4095})
    ->Args({4095, 256})
    ->Args({4095, 16})
    ->UseManualTime()
    ->Iterations(10000);

} // namespace

int main(int argc, char **argv)
{
	return ipcmbench::main(argc, argv);
}
