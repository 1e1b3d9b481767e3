// SPDX-License-Identifier: MIT
//
// Cycles: the port core and each channel set up and torn down again and
// again, idle and with traffic in flight. After a warm-up the process's
// descriptors, threads and mappings must stay as they were, resident memory
// must not grow, and no buffer may stay held.
//
// The number of cycles is IPCM_CYCLES (environment), set per build by CTest:
// 10,000 natively, fewer under the sanitizers and emulators.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "progress.hpp"
#include "reliability_util.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;

namespace
{

int cycle_count()
{
	const char *v = std::getenv("IPCM_CYCLES");
	return v ? std::atoi(v) : 500;
}

// What must not change from one cycle to the next.
struct Footprint {
	int fds;
	int threads;
	size_t mappings;
	size_t rss_kib;
	int nodes_open; // the simulator's count, over all nodes

	static Footprint now(const ipcmsim::Simulator &sim)
	{
		// A thread just joined may still be on its way out of the kernel.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		int nodes = 0;
		for (Node n : {Node::core, Node::msg, Node::sys, Node::anon, Node::mem})
			nodes += sim.open_count(n);
		return {ipcmtest::open_fds(), reliability::thread_count(),
		        reliability::mapping_count(), reliability::rss_kib(), nodes};
	}
};

// Resident memory may move by this much: allocator caches, the simulator's
// records between two resets. A leak of one descriptor's worth per cycle
// over thousands of cycles shows well above it.
constexpr size_t kRssSlackKib = 4096;

// A sanitizer's allocator keeps freed memory in quarantine and maps more as
// it goes, and under an emulator (IPCM_CYCLES_EMULATED) the memory counted is
// the emulator's: resident memory and the mapping count then say nothing.
#if defined(IPCM_CYCLES_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryMeaningful = false;
#else
constexpr bool kMemoryMeaningful = true;
#endif
#else
constexpr bool kMemoryMeaningful = true;
#endif

class Cycles : public ipcmtest::CoreTest
{
protected:
	// Runs `cycle` IPCM_CYCLES times and compares the footprint after a
	// tenth of them (the warm-up) with the one at the end.
	void run(ipcmsim::Simulator &sim, const std::function<void(int)> &cycle)
	{
		const int n = cycle_count();
		const int warm = n / 10 > 0 ? n / 10 : 1;
		Footprint before{};
		ipcmtest::Progress progress("cycles: done", uint64_t(n));
		for (int i = 0; i < n; i++) {
			if (i == warm)
				before = Footprint::now(sim);
			cycle(i);
			if (HasFatalFailure())
				return;
			const ipcmsim::Accounts a = sim.accounts();
			ASSERT_TRUE(a.held.empty()) << "cycle " << i;
			ASSERT_TRUE(a.violations.empty())
			    << "cycle " << i << ": " << a.violations[0];
			sim.reset_records(); // keeps the simulator's records small
			progress.at(uint64_t(i) + 1);
		}
		const Footprint after = Footprint::now(sim);
		EXPECT_EQ(after.fds, before.fds);
		EXPECT_EQ(after.threads, before.threads);
		if (kMemoryMeaningful) {
			EXPECT_EQ(after.mappings, before.mappings);
			EXPECT_LE(after.rss_kib, before.rss_kib + kRssSlackKib);
		}
		EXPECT_EQ(after.nodes_open, before.nodes_open);
		RecordProperty("cycles", std::to_string(n));
		std::printf("cycles: %d, fds %d, threads %d, mappings %zu, rss %zu -> %zu KiB\n", n,
		            after.fds, after.threads, after.mappings, before.rss_kib,
		            after.rss_kib);
	}
};

int ignore(uintptr_t, const AnonMsg *)
{
	return 0;
}

TEST_F(Cycles, PortCore)
{
	ipcmsim::Simulator sim;
	run(sim, [&](int) {
		ASSERT_GE(ipcm_port_common_init(), 0);
		void *buf = ipcm_get_buff(64);
		ASSERT_NE(buf, nullptr);
		ASSERT_EQ(ipcm_release_buff(buf), 0);
		ipcm_port_common_uninit();
	});
}

TEST_F(Cycles, AnonIdle)
{
	ipcmsim::Simulator sim;
	ASSERT_GE(ipcm_port_common_init(), 0);
	ASSERT_EQ(ipcm_anon_register_handle(ignore, 0), 0);
	run(sim, [&](int) {
		ASSERT_EQ(ipcm_anon_init(), 0);
		ASSERT_EQ(ipcm_anon_uninit(), 0);
	});
}

// Buffer and parameter messages on their way both ways when the channel
// closes: some handled, some still queued.
TEST_F(Cycles, AnonWithTrafficInFlight)
{
	ipcmsim::Simulator sim(ipcmsim::Config().with_echo_anon(true).with_console(false));
	ipcm_set_log_level(1);
	ASSERT_GE(ipcm_port_common_init(), 0);
	ASSERT_EQ(ipcm_anon_register_handle(ignore, 0), 0);
	const uint8_t payload[48] = {7};
	run(sim, [&](int i) {
		ASSERT_EQ(ipcm_anon_init(), 0);
		sim.send_buffer(Node::anon, 3, uint8_t(i & 0x7f), payload, sizeof(payload));
		ASSERT_EQ(ipcm_anon_send_param(4, 1, uint32_t(i)), 0);
		void *buf = ipcm_get_buff(32);
		ASSERT_NE(buf, nullptr);
		MsgData msg = {};
		msg.port_id = 5;
		ASSERT_EQ(ipcm_data_packed(buf, 32, &msg), 0);
		ASSERT_EQ(ipcm_anon_send_msg(&msg), 0);
		ASSERT_EQ(ipcm_anon_uninit(), 0);
	});
}

TEST_F(Cycles, MsgIdle)
{
	ipcmsim::Simulator sim;
	ASSERT_GE(ipcm_port_common_init(), 0);
	run(sim, [&](int) {
		ASSERT_GE(ipcm_msg_init(), 0);
		ASSERT_EQ(ipcm_msg_uninit(), 0);
	});
}

// One payload held by the reader and more queued when the channel closes.
TEST_F(Cycles, MsgWithTrafficInFlight)
{
	ipcmsim::Simulator sim(ipcmsim::Config().with_echo_msg(true));
	ipcm_set_log_level(1);
	ASSERT_GE(ipcm_port_common_init(), 0);
	const uint8_t payload[300] = {1};
	run(sim, [&](int i) {
		ASSERT_GE(ipcm_msg_init(), 0);
		sim.send_buffer(Node::msg, 3, uint8_t(i & 0x7f), payload, sizeof(payload));
		sim.send_buffer(Node::msg, 3, 1, payload, 20);
		sim.send_param(Node::msg, 3, 2, uint32_t(i));
		uintptr_t slot = 0;
		ASSERT_EQ(ipcm_msg_read_data(&slot, 128), 128);
		MsgData msg = {};
		msg.port_id = 1;
		msg.func_type = 1;
		ASSERT_EQ(ipcm_msg_write_msg(&msg), 8);
		ASSERT_EQ(ipcm_msg_uninit(), 0);
	});
}

TEST_F(Cycles, SysWithRequests)
{
	ipcmsim::Simulator sim;
	ASSERT_GE(ipcm_port_common_init(), 0);
	ipcm_set_log_level(1);
	run(sim, [&](int) {
		ASSERT_EQ(ipcm_sys_init(), 0);
		void *log = nullptr;
		ASSERT_EQ(ipcm_msg_sys_get_log(&log), 0);
		ASSERT_NE(log, nullptr);
		ASSERT_EQ(ipcm_msg_sys_get_sysinfo(), 0);
		ASSERT_EQ(ipcm_sys_uninit(), 0);
	});
}

} // namespace
