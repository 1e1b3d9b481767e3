// SPDX-License-Identifier: MIT
//
// Faults in error and lifecycle handling, each shown by a small fixture: a
// short read inside the piecewise reader, a second set-up, packings that
// cannot be right, a dead anonymous node, a fork, a handler that closes the
// channel, and descriptors still queued at an uninit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_exercise.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "reliability_util.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using ipcmtest::count_lines;
using ipcmtest::LogCapture;
using ipcmtest::open_fds;
using ipcmtest::releases;
using ipcmtest::wait_until;
using namespace std::chrono_literals;

namespace
{

// ---- 1. A short read inside the piecewise reader.

class ShortRead : public ipcmtest::PortCoreTest, public testing::WithParamInterface<int>
{
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(PortCoreTest::SetUp());
		ASSERT_GE(ipcm_msg_init(), 0);
	}
	void TearDown() override
	{
		ipcm_msg_uninit();
		PortCoreTest::TearDown();
	}
};

TEST_P(ShortRead, IsAFailedReadThatLeavesTheReaderAsItWas)
{
	const int bytes = GetParam();
	const uint8_t payload[100] = {1, 2, 3};
	const int held = sim.send_buffer(Node::msg, 3, 1, payload, sizeof(payload));
	ASSERT_GE(held, 0);
	uintptr_t slot = 0;
	ASSERT_EQ(ipcm_msg_read_data(&slot, 4095), 100);

	const uint8_t junk[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	sim.send_raw(Node::msg, junk, size_t(bytes));
	uintptr_t untouched = 0x5a5a5a5au;
	LogCapture log;
	log.start();
	EXPECT_EQ(ipcm_msg_read_data(&untouched, 4095), -5);
	const std::string out = log.stop();
	EXPECT_EQ(untouched, 0x5a5a5a5au);
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_read_data",
	                      "read " + std::to_string(bytes) + " bytes of a descriptor, want 8."),
	          1)
	    << out;
	EXPECT_TRUE(releases(sim).empty()) << "a buffer was returned on a short read";

	// The held buffer is returned once, by the next buffer message.
	const int next = sim.send_buffer(Node::msg, 3, 2, payload, 10);
	ASSERT_EQ(ipcm_msg_read_data(&slot, 4095), 10);
	EXPECT_EQ(slot, reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(uint32_t(next))));
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{uint32_t(held)});
	EXPECT_TRUE(sim.accounts().violations.empty());
}

TEST_P(ShortRead, IsPassedUpByTheWholeDescriptorRead)
{
	const uint8_t junk[8] = {};
	sim.send_raw(Node::msg, junk, size_t(GetParam()));
	MsgData msg;
	EXPECT_EQ(ipcm_msg_read_msg(&msg), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Bytes, ShortRead, testing::Values(0, 1, 7));

// ---- 2. A second set-up while set up.

class SetUpTwice : public ipcmtest::CoreTest
{
};

TEST_F(SetUpTwice, SecondPortCoreSetUpIsRefusedAndOpensNothing)
{
	ipcmsim::Simulator sim;
	ASSERT_GE(ipcm_port_common_init(), 0);
	const int fds = open_fds();
	// Mappings of the simulated /dev/mem: the window's, and the simulator's own.
	const size_t maps = reliability::mapping_count("ipcm_sim_mem");
	ASSERT_GT(maps, 0u);
	void *buf = ipcm_get_buff(64);
	ASSERT_NE(buf, nullptr);

	for (int i = 0; i < 100; i++) {
		LogCapture log;
		log.start();
		ASSERT_EQ(ipcm_port_common_init(), -16);
		const std::string out = log.stop();
		ASSERT_EQ(
		    count_lines(out, "err", "ipcm_port_common_init", "port core already set up."),
		    1)
		    << out;
	}
	EXPECT_EQ(open_fds(), fds);
	EXPECT_EQ(reliability::mapping_count("ipcm_sim_mem"), maps);
	EXPECT_EQ(sim.open_count(Node::core), 1);
	EXPECT_EQ(ipcm_release_buff(buf), 0) << "the open port core was disturbed";

	ipcm_port_common_uninit();
	EXPECT_EQ(sim.open_count(Node::core), 0);
	EXPECT_EQ(sim.open_count(Node::mem), 0);
}

TEST_F(SetUpTwice, SecondSysSetUpIsRefusedAndOpensNothing)
{
	ipcmsim::Simulator sim;
	ASSERT_EQ(ipcm_sys_init(), 0);
	const int fds = open_fds();
	LogCapture log;
	log.start();
	EXPECT_EQ(ipcm_sys_init(), -16);
	const std::string out = log.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_sys_init", "sys channel already open."), 1) << out;
	EXPECT_EQ(open_fds(), fds);
	EXPECT_EQ(ipcm_msg_sys_get_sysinfo(), 0) << "the open channel was disturbed";

	ipcm_sys_uninit();
	ipcm_sys_uninit();
	EXPECT_EQ(sim.open_count(Node::sys), 0);
}

// ---- 3. Packings that cannot be right.

struct PackFault {
	const char *name;
	int64_t offset; // of the payload from pool position 0
	int len;
	bool fail_flush; // the flush request fails
	int want;
	const char *err; // the message of the err line, without its address
};

void PrintTo(const PackFault &c, std::ostream *os)
{
	*os << c.name;
}

class PackRefused : public ipcmtest::PortCoreTest, public testing::WithParamInterface<PackFault>
{
};

TEST_P(PackRefused, LeavesTheDescriptorAndLogsWhy)
{
	const PackFault &c = GetParam();
	if (c.offset > int64_t(UINT32_MAX) && sizeof(void *) < 8)
		GTEST_SKIP() << "no address 4 GiB away on a 32-bit target";
	if (c.fail_flush)
		sim.fail_request(IPCM_IOC_FLUSH);
	MsgData msg;
	std::memset(&msg, 0x5c, sizeof(msg));
	const MsgData before = msg;
	void *data = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(0)) +
	                                      uintptr_t(c.offset));
	LogCapture log;
	log.start();
	EXPECT_EQ(ipcm_data_packed(data, c.len, &msg), c.want);
	const std::string out = log.stop();
	EXPECT_NE(out.find(c.err), std::string::npos) << out;
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>[ipcm_data_packed:"), 1) << out;
	EXPECT_EQ(std::memcmp(&msg, &before, sizeof(msg)), 0) << "descriptor changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackRefused,
    testing::Values(
        // The default pool has 0x100000 bytes, 0x100 of them before position 0.
        PackFault{"ends_past_pool", 0xfff00 - 8, 16, false, -22, "len(16) outside pool(0x100000)"},
        PackFault{"four_gib_away", int64_t(1) << 32, 16, false, -22, "invalid, max is 0xfffff"},
        PackFault{"flush_fails", 0, 16, true, -1, "len(16) fail:-1"}),
    [](const testing::TestParamInfo<PackFault> &i) { return std::string(i.param.name); });

// The callers in the exercise routines send nothing from a refused packing
// and give the buffer back.
class PackCallers : public ipcmtest::PortCoreTest
{
};

TEST_F(PackCallers, TestSendMsgSendsNothingAndReturnsTheBuffer)
{
	ASSERT_GE(ipcm_msg_init(), 0);
	sim.fail_request(IPCM_IOC_FLUSH);
	LogCapture log;
	log.start();
	EXPECT_EQ(test_send_msg(5, 0, 300), 0);
	const std::string out = log.stop();
	ipcm_msg_uninit();
	EXPECT_EQ(count_lines(out, "err", "test_send_msg",
	                      "ipcm_msg_data_packed fail:-1, msgid(5) count(300) not sent."),
	          1)
	    << out;
	EXPECT_TRUE(sim.received(Node::msg).empty());
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
}

TEST_F(PackCallers, AnonTestSendMsgSendsNothingAndReturnsEveryBuffer)
{
	ASSERT_EQ(anon_test_init(), 0);
	sim.fail_request(IPCM_IOC_FLUSH);
	LogCapture log;
	log.start();
	EXPECT_EQ(anon_test_send_msg(), 0);
	const std::string out = log.stop();
	anon_test_uninit();
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>[anon_test_send_msg:"), 100) << out;
	EXPECT_NE(out.find("======ipcm_data_packed fail ret:-1, msg_id(99) not sent"),
	          std::string::npos);
	EXPECT_TRUE(sim.received(Node::anon).empty());
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_EQ(sim.accounts().taken, 100u);
	EXPECT_TRUE(sim.accounts().violations.empty());
}

// ---- 4. A dead anonymous node.

std::atomic<int> params_seen{0};

int count_params(uintptr_t, const AnonMsg *msg)
{
	if (msg->data_type == 1)
		params_seen.fetch_add(1);
	return 0;
}

class DeadNode : public ipcmtest::AnonChannelTest
{
protected:
	void SetUp() override
	{
		params_seen = 0;
		ASSERT_EQ(ipcm_anon_register_handle(count_params, 0), 0);
		ASSERT_NO_FATAL_FAILURE(AnonChannelTest::SetUp());
	}
};

TEST_F(DeadNode, HangUpEndsTheReceiveThreadWithOneLine)
{
	const int threads = reliability::thread_count();
	LogCapture log;
	log.start();
	sim.hang_up(Node::anon);
	EXPECT_TRUE(wait_until([&] { return reliability::thread_count() == threads - 1; }))
	    << "the receive thread goes on";
	std::this_thread::sleep_for(200ms);
	const std::string out = log.stop();
	EXPECT_EQ(
	    count_lines(out, "err", "_msg_anon_proc", "anon node hung up, receive thread ends."), 1)
	    << out.substr(0, 2000);
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>"), 1) << out.substr(0, 2000);
}

TEST_F(DeadNode, FailingReadsAreRetriedWithAPauseAndLoggedSparingly)
{
	LogCapture log;
	log.start();
	for (int i = 0; i < 12; i++)
		sim.fail_next_read(Node::anon);
	sim.send_param(Node::anon, 5, 1, 42);
	std::this_thread::sleep_for(150ms);
	const int early = count_lines(log.stop(), "err", "_msg_anon_proc", "anon read err ret:-1");
	// The first few are logged each; the rest wait behind a growing pause.
	EXPECT_EQ(early, 3);
	EXPECT_TRUE(wait_until([] { return params_seen.load() == 1; })) << "no recovery";
}

TEST_F(DeadNode, ATransientReadFailureRecoversAtOnce)
{
	sim.fail_next_read(Node::anon);
	sim.send_param(Node::anon, 5, 1, 42);
	EXPECT_TRUE(wait_until([] { return params_seen.load() == 1; }, 1000ms));
}

// ---- 5. fork().

// A child of a threaded process may block at once in ThreadSanitizer's own
// locks, held by a thread that is not there any more.
#if defined(__SANITIZE_THREAD__)
#define IPCM_FORK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IPCM_FORK_UNDER_TSAN 1
#endif
#endif

TEST_F(DeadNode, ChildUninitDoesNotWakeTheParent)
{
#ifdef IPCM_FORK_UNDER_TSAN
	GTEST_SKIP() << "fork() of a threaded process under ThreadSanitizer";
#endif
	std::fflush(stdout);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		ipcm_set_log_level(0);
		ipcm_anon_uninit();
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	const double busy = reliability::cpu_seconds_over(300ms);
	EXPECT_LT(busy, 0.1) << "the parent's receive thread spins";
	sim.send_param(Node::anon, 5, 1, 42);
	EXPECT_TRUE(wait_until([] { return params_seen.load() == 1; }))
	    << "parent stopped receiving";
}

// The handler holds the first message until let go, so that the ones after
// it stay queued on the node.
std::atomic<bool> let_go{false};

int hold_first(uintptr_t, const AnonMsg *msg)
{
	if (msg->data_type == 1 && params_seen.fetch_add(1) == 0)
		wait_until([] { return let_go.load(); }, 10s);
	return 0;
}

TEST_F(DeadNode, ChildUninitLeavesTheParentsQueuedMessages)
{
#ifdef IPCM_FORK_UNDER_TSAN
	GTEST_SKIP() << "fork() of a threaded process under ThreadSanitizer";
#endif
	let_go = false;
	ASSERT_EQ(ipcm_anon_register_handle(hold_first, 0), 0);
	constexpr int sent = 5;
	for (int i = 0; i < sent; i++)
		sim.send_param(Node::anon, 5, 1, uint32_t(i));
	ASSERT_TRUE(wait_until([] { return params_seen.load() == 1; }));
	std::fflush(stdout);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		ipcm_set_log_level(0);
		ipcm_anon_uninit();
		_exit(0);
	}
	int status = 0;
	bool exited = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
	if (!exited) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	let_go = true;
	EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0)
	    << "the child's uninit did not return";
	EXPECT_TRUE(wait_until([] { return params_seen.load() == sent; }))
	    << "the parent received " << params_seen.load() << " of " << sent;
}

// ---- 6. A handler that closes the channel.

class Lifecycle : public ipcmtest::PortCoreTest
{
};

std::atomic<int> closed_by_handler{0};

int close_from_handler(uintptr_t, const AnonMsg *)
{
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	closed_by_handler.fetch_add(1);
	return 0;
}

TEST_F(Lifecycle, HandlerThatClosesTheChannelLeaksNoThread)
{
	// A first channel, closed the usual way, starts whatever threads the
	// run-time starts with the first thread of its own (a sanitizer's).
	ASSERT_EQ(ipcm_anon_init(), 0);
	ASSERT_EQ(ipcm_anon_uninit(), 0);
	ASSERT_EQ(ipcm_anon_register_handle(close_from_handler, 0), 0);
	// A joined thread may still be listed for a moment (under qemu-user
	// for longer): the count the cycles are held to is the one that has
	// settled.
	int threads = reliability::thread_count();
	wait_until([&] {
		const int before = threads;
		std::this_thread::sleep_for(50ms);
		threads = reliability::thread_count();
		return threads == before;
	});
	size_t vm_after_first = 0;
	constexpr int cycles = 5;
	for (int cycle = 1; cycle <= cycles; cycle++) {
		closed_by_handler = 0;
		ASSERT_EQ(ipcm_anon_init(), 0);
		sim.send_param(Node::anon, 5, 1, 42);
		ASSERT_TRUE(wait_until([] { return closed_by_handler.load() == 1; }));
		wait_until([&] { return reliability::thread_count() <= threads; });
		if (cycle == 1)
			vm_after_first = reliability::vm_size_kib();
	}
	// A thread leaked by each cycle would leave cycles more.
	EXPECT_TRUE(wait_until([&] { return reliability::thread_count() <= threads; }))
	    << reliability::thread_count() << " threads, " << threads << " before";
	// Each leaked thread keeps its whole stack (8 MiB by default).
	EXPECT_LT(reliability::vm_size_kib(), vm_after_first + 4096);
	EXPECT_EQ(sim.open_count(Node::anon), 0);
}

// ---- 7. Descriptors still queued at an uninit.

std::atomic<bool> hold_handler{false};
std::atomic<int> handled{0};

int blocking_handler(uintptr_t, const AnonMsg *)
{
	handled.fetch_add(1);
	while (hold_handler.load())
		std::this_thread::sleep_for(1ms);
	return 0;
}

TEST_F(Lifecycle, AnonUninitReturnsTheBuffersOfQueuedMessages)
{
	handled = 0;
	hold_handler = true;
	ASSERT_EQ(ipcm_anon_register_handle(blocking_handler, 0), 0);
	ASSERT_EQ(ipcm_anon_init(), 0);
	sim.send_param(Node::anon, 5, 1, 1);
	ASSERT_TRUE(wait_until([] { return handled.load() == 1; }));
	const uint8_t payload[32] = {};
	for (int i = 0; i < 10; i++) {
		ASSERT_GE(sim.send_buffer(Node::anon, 5, uint8_t(i), payload, sizeof(payload)), 0);
		sim.send_param(Node::anon, 5, uint8_t(i), 2);
	}
	LogCapture log;
	log.start();
	std::thread closer([] { ipcm_anon_uninit(); });
	std::this_thread::sleep_for(100ms);
	hold_handler = false;
	closer.join();
	const std::string out = log.stop();
	EXPECT_EQ(handled.load(), 1) << "a queued message reached the handler";
	EXPECT_EQ(count_lines(out, "info", "ipcm_drain_queued",
	                      "uninit dropped 20 queued descriptors, returned 10 buffers."),
	          1)
	    << out;
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
}

TEST_F(Lifecycle, MsgUninitReturnsTheBuffersOfQueuedMessages)
{
	ASSERT_GE(ipcm_msg_init(), 0);
	const uint8_t payload[32] = {};
	for (int i = 0; i < 10; i++)
		ASSERT_GE(sim.send_buffer(Node::msg, 5, uint8_t(i), payload, sizeof(payload)), 0);
	sim.send_param(Node::msg, 5, 1, 2);
	LogCapture log;
	log.start();
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	const std::string out = log.stop();
	EXPECT_EQ(ipcmtest::split_lines(out).size(), 1u) << out;
	EXPECT_EQ(count_lines(out, "info", "ipcm_drain_queued",
	                      "uninit dropped 11 queued descriptors, returned 10 buffers."),
	          1)
	    << out;
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());

	// With nothing queued the uninit logs nothing.
	ASSERT_GE(ipcm_msg_init(), 0);
	log.start();
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_EQ(log.stop(), "");
}

} // namespace

namespace
{

// ---- Found by the fuzz targets.

class FoundByFuzzing : public ipcmtest::PortCoreTest
{
};

// A position the driver or the companion core names beyond the pool has no
// user address: nothing outside the mapping is handed out.
TEST_F(FoundByFuzzing, PositionBeyondThePoolHasNoAddress)
{
	const uint32_t room = sim.config().pool_size - sim.config().pos_offset;
	EXPECT_NE(ipcm_pos_to_addr(room), nullptr) << "the pool's end, for an empty payload";
	EXPECT_EQ(ipcm_pos_to_addr(room + 1), nullptr);
	EXPECT_EQ(ipcm_pos_to_addr(0xfffffu), nullptr);
	MsgData msg = {};
	msg.pos = 0xfffffu;
	LogCapture log;
	log.start();
	EXPECT_EQ(ipcm_get_msg_data(&msg), nullptr);
	const std::string out = log.stop();
	EXPECT_EQ(
	    count_lines(out, "err", "ipcm_get_msg_data", "pos(0xfffff) outside pool(0x100000)"), 1)
	    << out;
}

// A short packet queued before a buffer message does not keep the uninit
// from returning that buffer.
TEST_F(FoundByFuzzing, UninitDrainsPastShortPackets)
{
	ASSERT_GE(ipcm_msg_init(), 0);
	const uint8_t bytes[8] = {};
	for (size_t n : {size_t(7), size_t(0), size_t(3), size_t(5)})
		sim.send_raw(Node::msg, bytes, n);
	ASSERT_GE(sim.send_buffer(Node::msg, 3, 1, bytes, sizeof(bytes)), 0);
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_TRUE(sim.accounts().held.empty());
}

} // namespace
