// SPDX-License-Identifier: MIT
//
// The anonymous channel's receive path, run for counting: the simulated
// companion core sends COUNT messages of one kind and the receive thread
// hands each to a handler that only counts it. bench/count_receive.sh runs
// it under callgrind and counts the library's instructions per message.
//
//   ipcm_bench_receive param|buffer COUNT
//
// Exit status 0 once every message has arrived, 1 otherwise, 2 for a
// usage error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipcm.h"
#include "ipcmsim/simulator.hpp"

namespace
{

constexpr uint8_t port = 3;          // not the console port
constexpr uint32_t payload_len = 64; // one pool buffer each

std::atomic<unsigned> received{0};

int count_message(uintptr_t, const AnonMsg *)
{
	received.fetch_add(1, std::memory_order_release);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const bool buffers = argc == 3 && std::strcmp(argv[1], "buffer") == 0;
	if (argc != 3 || (!buffers && std::strcmp(argv[1], "param") != 0) ||
	    std::atoi(argv[2]) <= 0) {
		std::fprintf(stderr, "usage: ipcm_bench_receive param|buffer COUNT\n");
		return 2;
	}
	const unsigned count = unsigned(std::atoi(argv[2]));
	ipcmsim::Simulator sim(ipcmsim::Config().with_console(false));
	ipcm_set_log_level(0);
	if (ipcm_port_common_init() < 0 || ipcm_anon_register_handle(count_message, 0) != 0 ||
	    ipcm_anon_init() != 0) {
		std::fprintf(stderr, "ipcm_bench_receive: the channel did not open\n");
		return 1;
	}
	uint8_t payload[payload_len] = {};
	for (unsigned i = 0; i < count; i++) {
		const uint8_t id = uint8_t(i % 128);
		if (buffers) {
			// The pool holds a few thousand buffers: wait for the receive
			// thread to give them back rather than run it dry.
			while (sim.send_buffer(ipcmsim::Node::anon, port, id, payload,
			                       payload_len) < 0)
				std::this_thread::yield();
		} else {
			sim.send_param(ipcmsim::Node::anon, port, id, i);
		}
	}
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (received.load(std::memory_order_acquire) < count &&
	       std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	const bool all = received.load() == count;
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	if (!all)
		std::fprintf(stderr, "ipcm_bench_receive: %u of %u messages arrived\n",
		             received.load(), count);
	return all ? 0 : 1;
}
