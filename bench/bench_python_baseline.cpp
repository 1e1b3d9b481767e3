// SPDX-License-Identifier: MIT
//
// The C++ side of the Python binding's benchmark (bench/python/run.sh):
// the loops of bench/python/bench_binding.py on ipcm.hpp, under ipcm_sim
// with the echo on both channels, each a round trip per message:
//   msg_param   MsgChannel::write_param, then read() of the echo
//   msg_buffer  a 64-byte Buffer written and sent, then read() of the echo
//   anon_param  AnonChannel::send_param, then AnonQueue::try_pop() of the
//               echo, waiting on its descriptor
// One line per loop: "NAME NS_PER_MESSAGE" (the median of 5 batches).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <vector>

#include "ipcm.hpp"

namespace
{

double median_ns(int n, const std::function<bool()> &once)
{
	std::vector<double> batches;
	for (int b = 0; b < 5; b++) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < n; i++)
			if (!once())
				std::exit(1);
		auto t1 = std::chrono::steady_clock::now();
		batches.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
	}
	std::sort(batches.begin(), batches.end());
	return batches[2];
}

} // namespace

int main(int argc, char **argv)
{
	const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
	ipcm_set_log_level(1);
	auto port = ipcm::Port::open();
	if (!port)
		return 1;
	auto msg = ipcm::MsgChannel::open(*port);
	auto queue = ipcm::AnonQueue::open(*port, 64);
	if (!msg || !queue)
		return 1;
	std::printf("msg_param %.0f\n", median_ns(n, [&] {
		            return msg->write_param(3, 1, 7).ok() && msg->read().ok();
	            }));
	std::printf("msg_buffer %.0f\n", median_ns(n, [&] {
		            auto b = port->buffer(64);
		            if (!b)
			            return false;
		            std::memset(b->data().data(), 'x', 64);
		            return msg->write(3, 1, std::move(*b)).ok() && msg->read().ok();
	            }));
	std::printf("anon_param %.0f\n", median_ns(n, [&] {
		            if (!queue->channel().send_param(3, 1, 7).ok())
			            return false;
		            for (;;) {
			            auto m = queue->try_pop();
			            if (m)
				            return true;
			            pollfd p = {queue->fd(), POLLIN, 0};
			            if (poll(&p, 1, 5000) != 1)
				            return false;
		            }
	            }));
	return 0;
}
