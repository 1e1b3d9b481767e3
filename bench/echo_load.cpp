// SPDX-License-Identifier: MIT
#include "echo_load.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ipcm.h"

namespace ipcmbench
{

namespace
{

constexpr int max_senders = 64;
constexpr uint8_t first_port = 3; // port 2 is the console

// Echoes per sender: the handler adds to them, and sender t waits on entry t alone.
std::atomic<uint64_t> echoed[max_senders];

int on_echo(uintptr_t, const AnonMsg *m)
{
	// Port 5 gives sender 2; the console's port 2 gives -1 and is ignored.
	int t = m->port_id - first_port;
	if (t >= 0 && t < max_senders) {
		echoed[t].fetch_add(1, std::memory_order_release);
		echoed[t].notify_one();
	}
	return 0;
}

// Waits until fewer than `limit` of the first `sent` are unechoed.
void wait_window(std::atomic<uint64_t> &done, uint64_t sent, uint64_t limit)
{
	// With limit 128, 128 sent and none echoed waits; one echo makes it 127 and the sender goes
	// on. wait() returns at once if the count has already moved past seen, so no wake-up is lost.
	for (uint64_t seen; sent - (seen = done.load(std::memory_order_acquire)) >= limit;)
		done.wait(seen, std::memory_order_acquire);
}

bool send_all(int t, int count, uint32_t len, int window)
{
	for (uint64_t i = 0; i < uint64_t(count); i++) {
		wait_window(echoed[t], i, uint64_t(window));
		void *buf = ipcm_get_buff(int(len));
		if (!buf)
			return false;
		std::memset(buf, 'a' + t, len);
		MsgData msg;
		std::memset(&msg, 0, sizeof msg);
		msg.port_id = uint8_t(first_port + t);
		msg.msg_id = uint8_t(i & 0x7f);
		if (ipcm_data_packed(buf, int(len), &msg) != 0 || ipcm_anon_send_msg(&msg) != 0) {
			// Only a failed message's buffer is released here; after a successful send this thread
			// leaves it alone.
			ipcm_release_buff(buf);
			return false;
		}
	}
	// A limit of 1 waits for every echo, so the measured time covers the full round trips.
	wait_window(echoed[t], uint64_t(count), 1);
	return true;
}

} // namespace

double echo_throughput(int senders, int count, uint32_t len, int window)
{
	if (senders < 1 || senders > max_senders || count < 1 || window < 1)
		return -1;
	// Each sender counts from 0, so old totals must go before the threads start.
	for (auto &e : echoed)
		e.store(0);
	if (ipcm_anon_register_handle(on_echo, 0) != 0)
		return -1;
	std::atomic<bool> failed{false};
	auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	for (int t = 0; t < senders; t++)
		threads.emplace_back([&, t] {
			if (!send_all(t, count, len, window))
				failed = true;
		});
	for (auto &th : threads)
		th.join();
	std::chrono::duration<double> s = std::chrono::steady_clock::now() - start;
	return failed ? -1 : double(senders) * count / s.count();
}

} // namespace ipcmbench
