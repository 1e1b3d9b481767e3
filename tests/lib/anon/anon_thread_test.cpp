// SPDX-License-Identifier: MIT
//
// The anonymous channel's receive thread, driven by the simulated companion
// core: what reaches the handler, what is refused, buffer returns, bad reads,
// failing and interrupted waits, stopping, and registrations racing traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"
#include "thread_annotations.hpp"

using ipcmsim::Node;
using ipcmtest::count_lines;
using ipcmtest::count_prefix;
using ipcmtest::LogCapture;
using ipcmtest::released;
using ipcmtest::releases;
using ipcmtest::wait_until;
using namespace std::chrono_literals;

namespace
{

// One handler call as the receive thread saw it. The payload is copied because msg.data of a
// buffer message points into the pool, and that memory can be reused once the buffer has gone
// back.
struct Seen {
	AnonMsg msg;
	uintptr_t user_data;
	std::vector<uint8_t> payload; // copied during the call, buffer messages only
	bool held_during;             // the buffer was still held during the call
};

// What the handler saw; one per process, reset by each test.
struct Recorder {
	// Guards seen only, which the receive thread appends to while the test thread reads. The
	// atomics need no lock, and sim is set before the channel opens.
	ipcm_sync::Mutex mu;
	std::vector<Seen> seen IPCM_GUARDED_BY(mu);
	ipcmsim::Simulator *sim = nullptr;
	std::atomic<int> result{0};
	// While true, record_handler stays inside its call, so a test can look at the channel with a
	// handler still running.
	std::atomic<bool> block{false};
	std::atomic<int> in_handler{0};

	// Call this only while no handler can be running: record_handler reads sim without taking the
	// lock.
	void reset(ipcmsim::Simulator *s)
	{
		ipcm_sync::Lock lock(mu);
		seen.clear();
		sim = s;
		result = 0;
		block = false;
		in_handler = 0;
	}
	size_t count()
	{
		ipcm_sync::Lock lock(mu);
		return seen.size();
	}
	// Returns a copy, so the caller can inspect the records without the lock even if the thread
	// adds more.
	std::vector<Seen> snapshot()
	{
		ipcm_sync::Lock lock(mu);
		return seen;
	}
};

Recorder recorder;

// The inverse of ipcm_pos_to_addr(): the distance from the address of position 0. The port core
// must be up, as both addresses lie in its mapping.
uint32_t pos_of(uintptr_t addr)
{
	return uint32_t(addr - reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(0)));
}

// Copies the message first, then counts the entry in in_handler, waits while block is set, and
// only then appends the record. So in_handler tells that a call has begun and count() that its
// record is complete. Neither tells that the buffer was returned, which happens after this
// function returns; tests wait for that with released() or releases().
int record_handler(uintptr_t user_data, const AnonMsg *msg)
{
	Seen s;
	s.msg = *msg;
	s.user_data = user_data;
	s.held_during = false;
	// Only for type 0 is data an address. In a parameter message it is the value itself and must
	// not be followed.
	if (msg->data_type == 0) {
		const uint8_t *p = reinterpret_cast<const uint8_t *>(msg->data);
		s.payload.assign(p, p + msg->len);
		uint32_t pos = pos_of(msg->data);
		for (const auto &h : recorder.sim->accounts().held)
			s.held_during |= h.pos == pos;
	}
	recorder.in_handler.fetch_add(1);
	// Waits without holding the lock, so count() and snapshot() still work while a call is held.
	while (recorder.block.load())
		std::this_thread::sleep_for(1ms);
	{
		ipcm_sync::Lock lock(recorder.mu);
		recorder.seen.push_back(std::move(s));
	}
	return recorder.result.load();
}

constexpr uintptr_t kUserData = 0x5eed;

// Bytes that step by 7 from the seed, modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, no
// value repeats within 256 bytes, so a shifted payload does not compare equal.
std::vector<uint8_t> pattern(uint32_t len, uint8_t seed)
{
	std::vector<uint8_t> v(len);
	for (uint32_t i = 0; i < len; ++i)
		v[i] = uint8_t(seed + i * 7);
	return v;
}

// Port core up, handler registered, channel open.
class AnonRecv : public ipcmtest::PortCoreTest
{
protected:
	void SetUp() override
	{
		// The recorder is reset and the handler registered before the channel opens, so the first
		// message already finds both ready.
		recorder.reset(&sim);
		ASSERT_NO_FATAL_FAILURE(PortCoreTest::SetUp());
		ASSERT_EQ(ipcm_anon_register_handle(record_handler, kUserData), 0);
		if (open_in_setup) {
			ASSERT_EQ(ipcm_anon_init(), 0);
		}
	}
	void TearDown() override
	{
		// Cleared first: uninit waits for a running handler, so a test that failed with block
		// still set would hang here. The uninit must give 0 even when the test has closed the
		// channel itself, as several do.
		recorder.block = false;
		EXPECT_EQ(ipcm_anon_uninit(), 0);
		PortCoreTest::TearDown();
	}

	// A derived fixture clears this in its constructor, which runs before SetUp(), when it has to
	// prepare something before the receive thread starts.
	bool open_in_setup = true;
};

struct BufCase {
	uint8_t port;
	uint8_t msg_id;
	uint32_t len;
	// What the handler returns. The cases with -1 and 7 show that the buffer goes back whatever
	// the result is.
	int handler_result;
};

class AnonRecvBuffer : public AnonRecv, public ::testing::WithParamInterface<BufCase>
{
};

TEST_P(AnonRecvBuffer, ReachesHandlerInPlaceAndIsReturnedAfterIt)
{
	const BufCase c = GetParam();
	recorder.result = c.handler_result;
	auto payload = pattern(c.len, c.msg_id);
	int pos = sim.send_buffer(Node::anon, c.port, c.msg_id, payload.data(), c.len);
	ASSERT_GE(pos, 0);

	// The return comes after the handler's call, so once it is seen the record is already in place
	// and the snapshot needs no wait of its own.
	ASSERT_TRUE(wait_until([&] { return released(sim, uint32_t(pos)); }));
	auto seen = recorder.snapshot();
	ASSERT_EQ(seen.size(), 1u);
	const Seen &s = seen[0];
	EXPECT_EQ(s.user_data, kUserData);
	EXPECT_EQ(s.msg.port_id, c.port);
	EXPECT_EQ(s.msg.msg_id, c.msg_id);
	EXPECT_EQ(s.msg.data_type, 0);
	// The same address as the position translates to: the handler gets the pool memory itself, not
	// a copy.
	EXPECT_EQ(s.msg.data, reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(uint32_t(pos))));
	EXPECT_EQ(s.msg.len, c.len);
	EXPECT_EQ(s.payload, payload);
	EXPECT_TRUE(s.held_during) << "buffer returned before the handler ran";

	EXPECT_EQ(releases(sim), std::vector<uint32_t>{uint32_t(pos)});
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
}

// Ports 2 and 254 are the ends of the accepted range, as 0, 1 and 255 are refused below. Message
// id 127 fills its 7 bits and length 4095 its 12 bits. The empty buffer must be returned like the
// others.
INSTANTIATE_TEST_SUITE_P(Cases, AnonRecvBuffer,
                         ::testing::Values(BufCase{2, 0, 5, 0}, BufCase{3, 0x41, 100, -1},
                                           BufCase{254, 127, 4095, 0}, BufCase{100, 5, 1, 7},
                                           BufCase{9, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<BufCase> &i) {
	                         return "port" + std::to_string(i.param.port) + "_len" +
	                                std::to_string(i.param.len);
                         });

TEST_F(AnonRecv, ParamMessageReachesHandlerAndReturnsNothing)
{
	sim.send_param(Node::anon, 254, 127, 0xffffffffu);
	sim.send_param(Node::anon, 2, 0, 0);
	ASSERT_TRUE(wait_until([] { return recorder.count() == 2; }));
	// A buffer message after them shows the thread has gone past both.
	int pos = sim.send_buffer(Node::anon, 5, 1, "x", 1);
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([&] { return released(sim, uint32_t(pos)); }));

	auto seen = recorder.snapshot();
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0].msg.port_id, 254);
	EXPECT_EQ(seen[0].msg.msg_id, 127);
	EXPECT_EQ(seen[0].msg.data_type, 1);
	// Must arrive zero-extended: where uintptr_t has 64 bits, a sign-extended value would have its
	// upper half set and differ.
	EXPECT_EQ(seen[0].msg.data, uintptr_t(0xffffffffu));
	EXPECT_EQ(seen[0].msg.len, 4u);
	EXPECT_EQ(seen[1].msg.data, uintptr_t(0));
	EXPECT_EQ(seen[1].msg.len, 4u);
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{uint32_t(pos)});
}

TEST_F(AnonRecv, RefusedPortsWarnAndStillReturnTheBuffer)
{
	const std::string handle = ipcmtest::ptr_text(reinterpret_cast<void *>(record_handler));
	LogCapture cap;
	cap.start();
	std::vector<uint32_t> sent;
	for (uint8_t port : {0, 1, 255}) {
		int pos = sim.send_buffer(Node::anon, port, 33, "abc", 3);
		ASSERT_GE(pos, 0);
		sent.push_back(uint32_t(pos));
		// Positions are reused, so count the returns.
		ASSERT_TRUE(wait_until([&] { return releases(sim).size() == sent.size(); }));
	}
	// A refused parameter message: the line, nothing returned.
	sim.send_param(Node::anon, 255, 44, 1);
	// The refused parameter message leaves no return to wait for, so a refused buffer message
	// follows it. Once that one is back, the thread has gone past both and the log is complete.
	int last = sim.send_buffer(Node::anon, 0, 45, "z", 1);
	ASSERT_GE(last, 0);
	ASSERT_TRUE(wait_until([&] { return releases(sim).size() == sent.size() + 1; }));
	std::string out = cap.stop();

	EXPECT_EQ(recorder.count(), 0u);
	for (unsigned port : {0u, 1u, 255u}) {
		std::string text = "anon recv param err, handle(" + handle + "), port id(" +
		                   std::to_string(port) + ") msg id(33).";
		EXPECT_EQ(count_lines(out, "warning", "_msg_anon_proc", text), 1) << out;
	}
	EXPECT_EQ(
	    count_lines(out, "warning", "_msg_anon_proc",
	                "anon recv param err, handle(" + handle + "), port id(255) msg id(44)."),
	    1)
	    << out;
	sent.push_back(uint32_t(last));
	// Exactly the four buffers in the order sent; an entry for the parameter message would make
	// the lists differ.
	EXPECT_EQ(releases(sim), sent);
	EXPECT_TRUE(sim.accounts().held.empty());
}

struct RangeCase {
	const char *name;
	int32_t pos_from_end; // pos = (pool_size - pos_offset) - len + this
	uint32_t len;
	bool inside;
};

class AnonRecvRange : public AnonRecv, public ::testing::WithParamInterface<RangeCase>
{
};

TEST_P(AnonRecvRange, PayloadOutsideThePoolIsNotHandedOut)
{
	const RangeCase c = GetParam();
	const ipcmsim::Config &cfg = sim.config();
	const uint32_t limit = cfg.pool_size - cfg.pos_offset;
	// Places the payload's end pos_from_end bytes past the pool's end. With length 256, a value of
	// 0 gives limit - 256, which ends exactly at the limit, while 1 gives limit - 255 and ends one
	// byte beyond. A negative value would wrap correctly in the unsigned sum.
	const uint32_t pos = (limit - c.len + uint32_t(c.pos_from_end)) & IPCM_MSG_POS_MAX;
	// Position in the low 20 bits, length in the 12 above: position 0x100 with length 256 gives
	// 0x10000100. It is sent below least significant byte first.
	const uint32_t word = pos | (c.len << 20);
	const uint8_t bytes[8] = {7,
	                          12,
	                          0,
	                          0,
	                          uint8_t(word),
	                          uint8_t(word >> 8),
	                          uint8_t(word >> 16),
	                          uint8_t(word >> 24)};

	LogCapture cap;
	cap.start();
	sim.send_descriptor(Node::anon, bytes);
	// Waited for in both kinds of case: a buffer whose payload is refused must still go back, or
	// the pool would lose it.
	ASSERT_TRUE(wait_until([&] { return released(sim, pos); }));
	std::string out = cap.stop();

	if (c.inside) {
		auto seen = recorder.snapshot();
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].msg.data, reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(pos)));
		EXPECT_EQ(seen[0].msg.len, c.len);
		EXPECT_EQ(count_prefix(out, "<err>"), 0) << out;
	} else {
		EXPECT_EQ(recorder.count(), 0u);
		EXPECT_EQ(count_prefix(out, "<err>[_msg_anon_proc:"), 1) << out;
	}
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{pos});
}

INSTANTIATE_TEST_SUITE_P(Cases, AnonRecvRange,
                         ::testing::Values(RangeCase{"LastByteOfPool", 0, 256, true},
                                           RangeCase{"OneBytePastPool", 1, 256, false},
                                           RangeCase{"FullLengthPastPool", 64, 4095, false},
                                           RangeCase{"EmptyAtPoolEnd", 0, 0, true}),
                         [](const ::testing::TestParamInfo<RangeCase> &i) { return i.param.name; });

TEST_F(AnonRecv, ShortOrFailedReadReturnsNothingAndTheThreadGoesOn)
{
	// Five bytes, fewer than the 8 of a whole descriptor. The good parameter message sent last
	// shows that the thread outlived both bad reads.
	const uint8_t partial[5] = {3, 0, 0, 0, 0x40};
	LogCapture cap;
	cap.start();
	sim.send_raw(Node::anon, partial, sizeof(partial));
	sim.fail_next_read(Node::anon, EIO);
	sim.send_param(Node::anon, 3, 2, 99);
	ASSERT_TRUE(wait_until([] { return recorder.count() == 1; }));
	std::string out = cap.stop();

	EXPECT_EQ(count_lines(out, "err", "_msg_anon_proc", "anon read err ret:5"), 1) << out;
	EXPECT_EQ(count_lines(out, "err", "_msg_anon_proc", "anon read err ret:-1"), 1) << out;
	// Two lines in the whole log: one for each bad read and none for the good message.
	EXPECT_EQ(count_prefix(out, "<"), 2) << out;
	EXPECT_TRUE(releases(sim).empty());
	EXPECT_EQ(recorder.snapshot()[0].msg.data, uintptr_t(99));
}

// A select read set holds descriptors 0..1023 only; the wait must not care.
class AnonRecvHighFd : public AnonRecv
{
protected:
	AnonRecvHighFd() { open_in_setup = false; }
	void TearDown() override
	{
		// The channel closes first, while its descriptor is still in use, then the fillers go. The
		// limit is put back last because it holds for the whole process and later tests would
		// inherit it.
		AnonRecv::TearDown();
		for (int fd : fillers)
			close(fd);
		setrlimit(RLIMIT_NOFILE, &saved);
	}

	std::vector<int> fillers;
	struct rlimit saved {
	};
};

TEST_F(AnonRecvHighFd, ReceivesOnADescriptorAbove1023)
{
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	struct rlimit raised = saved;
	// The soft limit cannot be raised above the hard one, so a lower hard limit skips the test
	// instead of failing it.
	if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < 1200)
		GTEST_SKIP() << "descriptor limit " << raised.rlim_max << " is below 1200";
	// With descriptors up to 1100 taken, this leaves 1101 to 1199, 99 in all, for the node and
	// whatever else the channel opens.
	raised.rlim_cur = 1200;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
	// Take every descriptor below 1100, so the node lands above them.
	for (;;) {
		// open() gives the lowest free descriptor, so when it first returns 1100 or more, none
		// below is left.
		int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		fillers.push_back(fd);
		if (fd >= 1100)
			break;
	}

	ASSERT_EQ(ipcm_anon_init(), 0);
	EXPECT_EQ(ipcm_anon_send_param(5, 1, 0x1234), 0);
	ASSERT_TRUE(sim.wait_received(Node::anon, 1));
	EXPECT_EQ(sim.received(Node::anon)[0].port(), 5);
	sim.send_param(Node::anon, 7, 3, 0xabcdef01u);
	ASSERT_TRUE(wait_until([] { return recorder.count() == 1; }));
	auto seen = recorder.snapshot();
	EXPECT_EQ(seen[0].msg.port_id, 7);
	EXPECT_EQ(seen[0].msg.data, uintptr_t(0xabcdef01u));
}

TEST_F(AnonRecv, NullRegistrationKeepsTheEarlierHandler)
{
	// The refusal (-EINVAL) must change neither half of the registration: the message below has to
	// arrive with kUserData, not 1234.
	EXPECT_EQ(ipcm_anon_register_handle(nullptr, 1234), -22);
	sim.send_param(Node::anon, 2, 1, 5);
	ASSERT_TRUE(wait_until([] { return recorder.count() == 1; }));
	EXPECT_EQ(recorder.snapshot()[0].user_data, kUserData);
}

std::atomic<int> other_calls{0};
std::atomic<uintptr_t> other_user{0};

int other_handler(uintptr_t user_data, const AnonMsg *)
{
	// Stored before the call is counted, so a test that has seen the count also sees the matching
	// user data.
	other_user = user_data;
	other_calls.fetch_add(1);
	return 0;
}

TEST_F(AnonRecv, LaterRegistrationReplacesHandlerAndUserData)
{
	other_calls = 0;
	ASSERT_EQ(ipcm_anon_register_handle(other_handler, 0), 0);
	sim.send_param(Node::anon, 2, 1, 5);
	ASSERT_TRUE(wait_until([] { return other_calls.load() == 1; }));
	EXPECT_EQ(other_user.load(), 0u); // a user data of 0 is handed back as is
	EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(AnonRecv, HandlerStaysRegisteredAcrossUninitAndInit)
{
	ASSERT_EQ(ipcm_anon_uninit(), 0);
	ASSERT_EQ(ipcm_anon_init(), 0);
	sim.send_param(Node::anon, 6, 1, 77);
	ASSERT_TRUE(wait_until([] { return recorder.count() == 1; }));
	EXPECT_EQ(recorder.snapshot()[0].user_data, kUserData);
}

TEST_F(AnonRecv, SendsWhileTheThreadReceives)
{
	// With the echo on, each send comes back as a message, so this thread writes to the node while
	// the receive thread reads from it.
	sim.set_echo(Node::anon, true);
	constexpr uint32_t kCount = 200;
	for (uint32_t i = 0; i < kCount; ++i)
		ASSERT_EQ(ipcm_anon_send_param(8, uint8_t(i), i), 0);
	ASSERT_TRUE(wait_until([] { return recorder.count() == kCount; }));
	auto seen = recorder.snapshot();
	for (uint32_t i = 0; i < kCount; ++i) {
		EXPECT_EQ(seen[i].msg.data, uintptr_t(i));
		// The id keeps 7 bits, and 200 messages pass its end: number 130 comes back with id 2.
		EXPECT_EQ(seen[i].msg.msg_id, i & 0x7f);
	}
}

TEST_F(AnonRecv, ManyBuffersAreAllReturned)
{
	constexpr int kCount = 300;
	std::vector<uint8_t> payload = pattern(64, 1);
	int sent = 0;
	for (int i = 0; i < kCount; ++i) {
		// The pool may run dry while the thread catches up.
		int pos = -1;
		// A negative position means that no buffer was sent, so the send is tried again until the
		// thread has returned one.
		ASSERT_TRUE(wait_until([&] {
			pos = sim.send_buffer(Node::anon, 2 + i % 200, uint8_t(i), payload.data(),
			                      uint32_t(payload.size()));
			return pos >= 0;
		}));
		++sent;
	}
	ASSERT_TRUE(wait_until([&] { return recorder.count() == size_t(sent); }));
	// A wait of its own, as the last buffer goes back only after its record was counted.
	ASSERT_TRUE(wait_until([&] { return releases(sim).size() == size_t(sent); }));
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
	auto seen = recorder.snapshot();
	for (int i = 0; i < sent; ++i)
		ASSERT_EQ(seen[i].msg.msg_id, i & 0x7f) << "out of order at " << i;
}

TEST_F(AnonRecv, UninitWaitsForTheRunningHandlerThenReturnsItsBuffer)
{
	recorder.block = true;
	int pos = sim.send_buffer(Node::anon, 2, 3, "held", 4);
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([] { return recorder.in_handler.load() == 1; }));

	std::atomic<bool> done{false};
	std::thread stopper([&] {
		ipcm_anon_uninit();
		done = true;
	});
	// Gives uninit time to return too early. A correct uninit cannot return however long this
	// takes, so a slow machine does not make the test fail.
	std::this_thread::sleep_for(100ms);
	EXPECT_FALSE(done.load()) << "uninit did not wait for the handler";
	EXPECT_FALSE(released(sim, uint32_t(pos)));
	// Must come before the join: uninit waits for the handler and the handler for this flag. After
	// the join the return needs no waiting, since uninit outlasts the thread's work on the
	// message.
	recorder.block = false;
	stopper.join();
	EXPECT_TRUE(done.load());
	EXPECT_TRUE(released(sim, uint32_t(pos)));
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_EQ(sim.open_count(Node::anon), 0);
}

TEST_F(AnonRecv, UninitDuringTrafficStopsWithoutWaitingOut)
{
	// The timeout line is a debug line, so without this level its absence would prove nothing.
	ipcm_set_log_level(4);
	LogCapture cap;
	cap.start();
	for (uint32_t i = 0; i < 50; ++i)
		sim.send_param(Node::anon, 3, 0, i);
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	std::string out = cap.stop();
	ipcm_set_log_level(3);
	// Woken: the thread never sat out a whole receive wait.
	EXPECT_EQ(count_lines(out, "debug", "_msg_anon_proc", "SELECT timeout"), 0) << out;
	EXPECT_EQ(sim.open_count(Node::anon), 0);
	// Whatever was taken before the stop arrived whole and in order.
	auto seen = recorder.snapshot();
	// The stop may leave messages unread, so the number is not checked, only that those received
	// are 0, 1, 2 and on without a gap.
	for (size_t i = 0; i < seen.size(); ++i)
		EXPECT_EQ(seen[i].msg.data, uintptr_t(i));
}

// ---- Faults in the wait, injected before the thread starts.

class AnonWaitFault : public AnonRecv
{
protected:
	// The fault has to be armed before the thread's first wait, so each test opens the channel
	// itself.
	AnonWaitFault() { open_in_setup = false; }
};

TEST_F(AnonWaitFault, FailedWaitEndsTheThreadButSendsGoOn)
{
	sim.fail_wait(Node::anon, EIO, 1);
	LogCapture cap;
	cap.start();
	ASSERT_EQ(ipcm_anon_init(), 0);
	// Lets the thread reach its failing wait before the message is sent. The longer sleep after
	// the send is a fixed one because nothing signals that a message was not delivered.
	std::this_thread::sleep_for(100ms);
	sim.send_param(Node::anon, 3, 1, 1);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(recorder.count(), 0u) << "a message reached the handler after the wait failed";

	EXPECT_EQ(ipcm_anon_send_param(3, 1, 2), 0);
	ASSERT_TRUE(sim.wait_received(Node::anon, 1));

	// Closing still succeeds although the thread has already ended by itself.
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "_msg_anon_proc", "SELECT error"), 1) << out;
	EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(AnonWaitFault, InterruptedWaitGoesOnWaiting)
{
	sim.interrupt_wait(Node::anon, 3);
	LogCapture cap;
	cap.start();
	ASSERT_EQ(ipcm_anon_init(), 0);
	std::this_thread::sleep_for(50ms);
	sim.send_param(Node::anon, 3, 1, 42);
	ASSERT_TRUE(wait_until([] { return recorder.count() == 1; }));
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	std::string out = cap.stop();
	EXPECT_EQ(recorder.snapshot()[0].msg.data, uintptr_t(42));
	EXPECT_EQ(count_prefix(out, "<err>"), 0) << out;
}

// ---- Registrations racing the receive thread (run under TSan too).

struct Pair {
	std::atomic<int> calls{0};
};
Pair pair_a, pair_b;
std::atomic<int> mismatches{0};
// Both a count and the value expected next: message i carries i, so it must arrive when i messages
// came before it. One lost message puts all later ones out of order.
std::atomic<uint32_t> delivered{0};
std::atomic<uint32_t> out_of_order{0};

// The handler registered with P as its user data.
template <Pair *P> int check_pair(uintptr_t user_data, const AnonMsg *msg)
{
	// Each instance knows the one user data it was registered with. A handler taken from one
	// registration with the user data of the other, such as check_a with &pair_b, is counted here.
	if (user_data != reinterpret_cast<uintptr_t>(P))
		mismatches.fetch_add(1);
	P->calls.fetch_add(1);
	if (msg->data != delivered.load())
		out_of_order.fetch_add(1);
	delivered.fetch_add(1);
	return 0;
}
constexpr AnonMsgHandler check_a = check_pair<&pair_a>;
constexpr AnonMsgHandler check_b = check_pair<&pair_b>;

TEST_F(AnonRecv, RegistrationsRacingMessagesStayConsistent)
{
	constexpr uint32_t kMin = 3000;
	mismatches = 0;
	delivered = 0;
	out_of_order = 0;
	pair_a.calls = 0;
	pair_b.calls = 0;
	// Replaces the fixture's record_handler before any traffic; a message that went to it would be
	// missing from delivered.
	ASSERT_EQ(ipcm_anon_register_handle(check_a, reinterpret_cast<uintptr_t>(&pair_a)), 0);

	// The companion core goes on until both pairs have been called, so the
	// race is really run however the threads are scheduled.
	const auto end = std::chrono::steady_clock::now() + 20s;
	std::atomic<uint32_t> sent{0};
	std::atomic<bool> sending{true};
	std::thread companion([&] {
		uint32_t i = 0;
		while (std::chrono::steady_clock::now() < end &&
		       (i < kMin || pair_a.calls.load() == 0 || pair_b.calls.load() == 0)) {
			sim.send_param(Node::anon, 10, uint8_t(i), i);
			// Stored after the send, so delivered may briefly be ahead of it. The final value is
			// in place before sending turns false, so the loop below then compares with the full
			// total.
			sent = ++i;
		}
		sending = false;
	});
	bool flip = false;
	// Registrations go on until the backlog is delivered too. The deadline ends both loops, so a
	// lost message fails the checks below instead of hanging the test.
	while ((sending.load() || delivered.load() < sent.load()) &&
	       std::chrono::steady_clock::now() < end) {
		if (flip)
			ipcm_anon_register_handle(check_a, reinterpret_cast<uintptr_t>(&pair_a));
		else
			ipcm_anon_register_handle(check_b, reinterpret_cast<uintptr_t>(&pair_b));
		flip = !flip;
	}
	companion.join();

	EXPECT_GE(sent.load(), kMin);
	EXPECT_EQ(delivered.load(), sent.load());
	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(out_of_order.load(), 0u);
	EXPECT_GT(pair_a.calls.load(), 0);
	EXPECT_GT(pair_b.calls.load(), 0);
}

} // namespace
