// SPDX-License-Identifier: MIT
#include "echo_load.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipcm.h"

namespace ipcmbench
{

namespace
{

// Drives an echo load from several sender threads and measures its rate, over either the library's
// anonymous channel or a bare socket pair. Both public functions hand run_senders a callback that
// sends one message. On the way back, a handler or a receiver thread calls count_echo, which
// raises that sender's counter in echoed and wakes the sender. Both paths share these counters and
// each run resets them, so two runs must not overlap.
constexpr int max_senders = 64;
constexpr uint8_t first_port = 3; // port 2 is the console

std::atomic<uint64_t> echoed[max_senders];

void count_echo(uint8_t port)
{
	int t = port - first_port;
	// Port 2 gives t = -1, so other ports' messages are dropped before they can index the array.
	if (t >= 0 && t < max_senders) {
		echoed[t].fetch_add(1, std::memory_order_release);
		echoed[t].notify_one();
	}
}

int on_echo(uintptr_t, const AnonMsg *m)
{
	count_echo(m->port_id);
	return 0;
}

// Waits until fewer than `limit` of the first `sent` are unechoed.
void wait_window(std::atomic<uint64_t> &done, uint64_t sent, uint64_t limit)
{
	// With sent 10 and limit 4 this returns once 7 are echoed. The wait sleeps only while the
	// counter still equals seen, so an echo arriving after the load is not missed.
	for (uint64_t seen; sent - (seen = done.load(std::memory_order_acquire)) >= limit;)
		done.wait(seen, std::memory_order_acquire);
}

// One message of sender t, its i-th: false when a call failed.
using SendOne = std::function<bool(int t, uint64_t i)>;

// The load's senders, each its own thread; messages a second, or -1.
double run_senders(int senders, int count, int window, const SendOne &send_one)
{
	for (auto &e : echoed)
		e.store(0);
	std::atomic<bool> failed{false};
	auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	for (int t = 0; t < senders; t++)
		threads.emplace_back([&, t] {
			for (uint64_t i = 0; i < uint64_t(count); i++) {
				wait_window(echoed[t], i, uint64_t(window));
				if (!send_one(t, i)) {
					failed = true;
					return;
				}
			}
			// A limit of 1 leaves nothing unechoed, so the time covers the last echoes too.
			wait_window(echoed[t], uint64_t(count), 1);
		});
	for (auto &th : threads)
		th.join();
	std::chrono::duration<double> s = std::chrono::steady_clock::now() - start;
	return failed ? -1 : double(senders) * count / s.count();
}

bool valid(int senders, int count, int window)
{
	return senders >= 1 && senders <= max_senders && count >= 1 && window >= 1;
}

} // namespace

double echo_throughput(int senders, int count, uint32_t len, int window)
{
	if (!valid(senders, count, window) || ipcm_anon_register_handle(on_echo, 0) != 0)
		return -1;
	return run_senders(senders, count, window, [len](int t, uint64_t i) {
		void *buf = ipcm_get_buff(int(len));
		if (!buf)
			return false;
		std::memset(buf, 'a' + t, len);
		MsgData msg;
		std::memset(&msg, 0, sizeof msg);
		msg.port_id = uint8_t(first_port + t);
		msg.msg_id = uint8_t(i & 0x7f);
		// After a failed pack or send the buffer is still held here and must be released.
		if (ipcm_data_packed(buf, int(len), &msg) != 0 || ipcm_anon_send_msg(&msg) != 0) {
			ipcm_release_buff(buf);
			return false;
		}
		return true;
	});
}

double raw_echo_throughput(int senders, int count, uint32_t len, int window)
{
	int sv[2];
	if (!valid(senders, count, window) ||
	    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		return -1;
	// Each sender's own slots, one per message in flight: the pool.
	const size_t slots = size_t(senders) * size_t(window);
	std::vector<uint8_t> pool(slots * len);
	// Packets keep their boundaries, so each read yields one descriptor; the shutdown below ends
	// the loop.
	std::thread far([&] {
		uint8_t b[8];
		while (read(sv[1], b, sizeof b) == 8 && write(sv[1], b, sizeof b) == 8) {
		}
	});
	std::thread receiver([&] {
		uint8_t b[8];
		while (read(sv[0], b, sizeof b) == 8)
			count_echo(b[0]);
	});
	double rate = run_senders(senders, count, window, [&](int t, uint64_t i) {
		// Sender 1, window 4, message 6 and len 64 give (4 + 2) * 64 = 384. The window wait means
		// the slot's previous message is already echoed.
		const uint32_t at =
		    uint32_t((size_t(t) * size_t(window) + i % uint64_t(window)) * len);
		std::memset(&pool[at], 'a' + t, len);
		uint8_t b[8] = {uint8_t(first_port + t), uint8_t(i & 0x7f), uint8_t(len),
		                uint8_t(len >> 8),       uint8_t(at),       uint8_t(at >> 8),
		                uint8_t(at >> 16),       uint8_t(at >> 24)};
		return write(sv[0], b, sizeof b) == 8;
	});
	// Both threads block in read, so the shutdowns must precede the joins.
	shutdown(sv[0], SHUT_RDWR);
	shutdown(sv[1], SHUT_RDWR);
	far.join();
	receiver.join();
	close(sv[0]);
	close(sv[1]);
	return rate;
}

} // namespace ipcmbench
