// SPDX-License-Identifier: MIT
//
// The anonymous channel's endpoint: sends, port checks, registration, and
// opening and closing the channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using ipcmtest::count_lines;
using ipcmtest::count_prefix;
using ipcmtest::count_requests;
using ipcmtest::LogCapture;

namespace
{

// F_GETFD reads the descriptor's flags without changing them and fails when the number is closed,
// so a result of -1 means that no open file holds it.
bool fd_is_open(int fd)
{
	return fcntl(fd, F_GETFD) != -1;
}

// True when the pipe's read end has nothing waiting.
bool pipe_empty(int rfd)
{
	struct pollfd p = {rfd, POLLIN, 0};
	// A timeout of 0 makes poll return at once, with 0 when no event is pending. A hangup also
	// counts as an event, so the write end must still be open when this is asked.
	return poll(&p, 1, 0) == 0;
}

class AnonEndpoint : public ipcmtest::AnonChannelTest
{
};

struct PortCase {
	unsigned port;
	bool accepted;
};

class AnonPortRange : public AnonEndpoint, public ::testing::WithParamInterface<PortCase>
{
};

// Both send routes get the same port, so one table covers the check in each. An accepted port must
// deliver two messages; a refused one must return -22 from both calls and leave the node
// unwritten.
TEST_P(AnonPortRange, SendMsgAndSendParamCheckThePort)
{
	const PortCase c = GetParam();
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = static_cast<uint8_t>(c.port);
	// A func_type of 1 marks a parameter message: param travels as the word itself, so the test
	// needs no buffer.
	msg.func_type = 1;
	msg.param = 0x1234u;

	LogCapture cap;
	cap.start();
	int r1 = ipcm_anon_send_msg(&msg);
	int r2 = ipcm_anon_send_param(static_cast<uint8_t>(c.port), 3, 0x5678u);
	std::string out = cap.stop();

	if (c.accepted) {
		EXPECT_EQ(r1, 0);
		EXPECT_EQ(r2, 0);
		EXPECT_EQ(out, "");
		// The calls above ran in the order send_msg, send_param, so 0x1234 is expected in entry 0
		// and 0x5678 in entry 1. The size assertion stops the test before it could index a missing
		// entry.
		ASSERT_TRUE(sim.wait_received(Node::anon, 2));
		auto got = sim.received(Node::anon);
		ASSERT_EQ(got.size(), 2u);
		EXPECT_EQ(got[0].port(), c.port);
		EXPECT_EQ(got[0].word(), 0x1234u);
		EXPECT_EQ(got[1].port(), c.port);
		EXPECT_EQ(got[1].word(), 0x5678u);
	} else {
		EXPECT_EQ(r1, -22);
		EXPECT_EQ(r2, -22);
		std::string text =
		    "port_id(" + std::to_string(c.port) + ") out of range, min(2) max(254).";
		EXPECT_EQ(count_lines(out, "err", "ipcm_anon_send_msg", text), 1) << out;
		EXPECT_EQ(count_lines(out, "err", "ipcm_anon_send_param", text), 1) << out;
		// Log lines start with their level in angle brackets, so counting "<" counts lines of
		// every level: the two errors above must be the whole output.
		EXPECT_EQ(count_prefix(out, "<"), 2) << out;
		// Counting write requests shows that the port is checked before the node is touched, which
		// an empty receive list alone would not show.
		EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::write), 0);
		EXPECT_TRUE(sim.received(Node::anon).empty());
	}
}

// 2 and 254 are the two ends of the accepted range, with 1 and 255 just outside them; 3 and 0 lie
// one step further in and out.
INSTANTIATE_TEST_SUITE_P(Ports, AnonPortRange,
                         ::testing::Values(PortCase{2, true}, PortCase{3, true},
                                           PortCase{254, true}, PortCase{0, false},
                                           PortCase{1, false}, PortCase{255, false}),
                         [](const ::testing::TestParamInfo<PortCase> &i) {
	                         return "port" + std::to_string(i.param.port);
                         });

TEST_F(AnonEndpoint, SendParamBuildsAParameterDescriptor)
{
	// byte1 is the expected second byte: the top bit marks a parameter message and the low 7 bits
	// hold msg_id. For 0xc5 the low bits are 0x45, and 0x80 | 0x45 gives 0xc5 again; for 128 they
	// are 0, which leaves 0x80.
	struct {
		uint8_t msg_id;
		uint32_t param;
		uint8_t byte1;
	} cases[] = {
	    {0, 0, 0x80},
	    {127, 0xffffffffu, 0xff},
	    {128, 0x01020304u, 0x80}, // only the low 7 bits go out
	    {0xc5, 0xdeadbeefu, 0xc5},
	    {255, 7, 0xff},
	};
	LogCapture cap;
	cap.start();
	for (const auto &c : cases)
		EXPECT_EQ(ipcm_anon_send_param(9, c.msg_id, c.param), 0);
	std::string out = cap.stop();
	EXPECT_EQ(out, ""); // a msg_id of 128 or more is cut without a line

	ASSERT_TRUE(sim.wait_received(Node::anon, std::size(cases)));
	auto got = sim.received(Node::anon);
	ASSERT_EQ(got.size(), std::size(cases));
	for (size_t i = 0; i < std::size(cases); ++i) {
		const uint32_t p = cases[i].param;
		// The expected bytes are port, marked message id, two zero reserved bytes, then the
		// parameter with its lowest byte first. 0x01020304 therefore goes out as 04 03 02 01.
		// Spelling out the bytes keeps the check independent of the descriptor struct's own
		// layout.
		const uint8_t want[8] = {9,
		                         cases[i].byte1,
		                         0,
		                         0,
		                         uint8_t(p),
		                         uint8_t(p >> 8),
		                         uint8_t(p >> 16),
		                         uint8_t(p >> 24)};
		EXPECT_EQ(std::memcmp(got[i].bytes, want, 8), 0) << "case " << i;
		EXPECT_TRUE(got[i].is_param());
	}
}

TEST_F(AnonEndpoint, SendMsgWritesTheCallersBytesAndLeavesThemUnchanged)
{
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = 17;
	msg.msg_id = 0x55;
	msg.func_type = 1;
	// Nonzero reserved bytes show that ipcm_anon_send_msg passes the caller's descriptor on as it
	// is, while ipcm_anon_send_param sends zeros there.
	msg.reserved[0] = 0xa5;
	msg.reserved[1] = 0x5a;
	msg.param = 0xcafef00du;
	// The copy serves two checks: the send must not alter the caller's struct, and the companion
	// core must get these same 8 bytes.
	MsgData before = msg;

	EXPECT_EQ(ipcm_anon_send_msg(&msg), 0);
	EXPECT_EQ(std::memcmp(&msg, &before, sizeof(msg)), 0);

	ASSERT_TRUE(sim.wait_received(Node::anon, 1));
	auto got = sim.received(Node::anon);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(std::memcmp(got[0].bytes, &before, 8), 0);
	EXPECT_TRUE(got[0].is_param());
	EXPECT_EQ(got[0].msg_id(), 0x55);
}

TEST_F(AnonEndpoint, BufferMessageReachesTheCompanionFlushedAndIsNotReturnedBySender)
{
	static const char text[] = "hello anon\n";
	// The terminating zero is left out, so 11 bytes are packed and sent.
	const int len = int(sizeof(text) - 1);
	void *buf = ipcm_get_buff(len);
	ASSERT_NE(buf, nullptr);
	std::memcpy(buf, text, len);
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = 2;
	// Packing fills in the position and length for this buffer. The port was set before it and
	// must survive, since the send below depends on it.
	ASSERT_EQ(ipcm_data_packed(buf, len, &msg), 0);
	uint32_t pos = msg.pos;

	EXPECT_EQ(ipcm_anon_send_msg(&msg), 0);
	ASSERT_TRUE(sim.wait_received(Node::anon, 1));
	auto got = sim.received(Node::anon);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_FALSE(got[0].is_param());
	EXPECT_EQ(got[0].pos(), pos);
	EXPECT_EQ(got[0].len(), uint32_t(len));
	// The payload sits in memory shared with the other core, so it must be flushed from the cache
	// by the time the descriptor is delivered.
	EXPECT_TRUE(got[0].flushed);
	EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), text);

	// The companion core returns the buffer; the sender never does.
	ASSERT_TRUE(ipcmtest::wait_until([&] { return sim.accounts().held.empty(); }));
	// No release request may come from this side: once the send succeeds the buffer belongs to the
	// receiver, and a release here as well would return it twice.
	EXPECT_TRUE(sim.requests(IPCM_IOC_RELEASE_BUFF).empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
}

TEST_F(AnonEndpoint, NullDescriptorIsRefused)
{
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_anon_send_msg(nullptr), -22);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_anon_send_msg", "data is null."), 1) << out;
	EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::write), 0);
}

TEST_F(AnonEndpoint, RefusedWriteIsPassedUpWithoutALine)
{
	// One write is made to return -1. The sender must hand that value on unchanged and add no log
	// line of its own.
	sim.fail_write(Node::anon, -1, 1);
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_anon_send_param(2, 1, 1), -1);
	std::string out = cap.stop();
	EXPECT_EQ(out, "");
	// The fault was for one write only.
	EXPECT_EQ(ipcm_anon_send_param(2, 1, 2), 0);
	ASSERT_TRUE(sim.wait_received(Node::anon, 1));
	// The word 2 belongs to the second send, so the refused first message did not turn up later.
	EXPECT_EQ(sim.received(Node::anon).back().word(), 2u);
}

TEST_F(AnonEndpoint, NullHandlerIsRefused)
{
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_anon_register_handle(nullptr, 5), -22);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_anon_register_handle",
	                      "ipcm_anon_register_handle handler is null."),
	          1)
	    << out;
}

TEST_F(AnonEndpoint, GetUserAddrIsThePortCoresTranslation)
{
	const uint32_t base = sim.config().rtos_addr;
	void *first = ipcm_anon_get_user_addr(base);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first, ipcm_get_user_addr(base));
	EXPECT_EQ(ipcm_anon_get_user_addr(base + 0x1000), ipcm_get_user_addr(base + 0x1000));

	LogCapture cap;
	cap.start();
	// One below the base is the nearest address outside the translated range, so it tests the
	// lower bound exactly.
	EXPECT_EQ(ipcm_anon_get_user_addr(base - 1), nullptr);
	std::string out = cap.stop();
	// The line is the port core's; the channel adds none of its own.
	EXPECT_EQ(count_prefix(out, "<err>"), 1) << out;
	EXPECT_EQ(count_prefix(out, "<err>[ipcm_get_user_addr:"), 1) << out;
}

TEST_F(AnonEndpoint, SecondInitWhileOpenIsRefused)
{
	LogCapture cap;
	cap.start();
	EXPECT_LT(ipcm_anon_init(), 0);
	std::string out = cap.stop();
	EXPECT_EQ(count_prefix(out, "<err>[ipcm_anon_init:"), 1) << out;
	// The count must stay at 1: a refused second init neither opens the node again nor closes the
	// descriptor in use.
	EXPECT_EQ(sim.open_count(Node::anon), 1);
}

// ---- Opening and closing, without the fixture's open channel.

class AnonLifecycle : public ipcmtest::PortCoreTest
{
};

// After a failed init the channel must be in the same state as one that was not opened: sends give
// EBADF, uninit succeeds without a close, and a later init works.
TEST_F(AnonLifecycle, FailedOpenStartsNothingAndUninitClosesNothing)
{
	sim.fail_open(Node::anon);
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_anon_init(), -1);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_anon_init", "open /dev/ipcm_anon fail. return:-1!"),
	          1)
	    << out;
	EXPECT_EQ(sim.open_count(Node::anon), 0);

	// Not open: a send fails instead of writing to some descriptor.
	cap.start();
	EXPECT_EQ(ipcm_anon_send_param(2, 0, 1), -EBADF);
	out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_anon_send_param", "anon channel not open."), 1)
	    << out;

	// An uninit anyway neither waits for a thread nor closes anything.
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::close), 0);

	// The channel opens normally once the node is there.
	sim.clear_faults();
	EXPECT_EQ(ipcm_anon_init(), 0);
	EXPECT_EQ(ipcm_anon_send_param(2, 0, 1), 0);
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::close), 1);
}

TEST_F(AnonLifecycle, UninitWithoutTrafficWakesTheThread)
{
	// At the debug level a receive wait that runs out logs "SELECT timeout";
	// an uninit that wakes the thread ends its wait before that.
	ipcm_set_log_level(4);
	LogCapture cap;
	// The capture starts before init so that it also covers whatever the receive thread logs from
	// its first step.
	cap.start();
	ASSERT_EQ(ipcm_anon_init(), 0);
	EXPECT_EQ(sim.open_count(Node::anon), 1);
	// Let the receive thread settle into its wait.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "debug", "_msg_anon_proc", "SELECT timeout"), 0) << out;
	EXPECT_EQ(sim.open_count(Node::anon), 0);
}

TEST_F(AnonLifecycle, SecondUninitClosesNothing)
{
	ASSERT_EQ(ipcm_anon_init(), 0);
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::close), 1);

	// The freed number is likely taken by the next file the process opens.
	int p[2];
	// pipe takes the lowest free descriptor numbers. If uninit still remembered the closed number,
	// the next call would close one of these ends, which the two checks after it would show.
	ASSERT_EQ(pipe(p), 0);
	EXPECT_EQ(ipcm_anon_uninit(), 0);
	EXPECT_TRUE(fd_is_open(p[0]));
	EXPECT_TRUE(fd_is_open(p[1]));
	EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::close), 1);
	close(p[0]);
	close(p[1]);
}

// The pipe stands in for an unrelated file that has taken over the freed number. A send that still
// used the old number could write its descriptor bytes into it.
TEST_F(AnonLifecycle, SendAfterUninitFailsAndWritesNowhere)
{
	ASSERT_EQ(ipcm_anon_init(), 0);
	ASSERT_EQ(ipcm_anon_uninit(), 0);

	int p[2];
	ASSERT_EQ(pipe(p), 0);
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = 2;
	msg.func_type = 1;

	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_anon_send_msg(&msg), -9);
	EXPECT_EQ(ipcm_anon_send_param(2, 1, 2), -9);
	std::string out = cap.stop();
	// The log line ties the -9 to the channel's own open check, since a write to the pipe's read
	// end would also fail with EBADF.
	EXPECT_EQ(count_lines(out, "err", "ipcm_anon_send_msg", "anon channel not open."), 1)
	    << out;
	EXPECT_EQ(count_lines(out, "err", "ipcm_anon_send_param", "anon channel not open."), 1)
	    << out;
	EXPECT_TRUE(pipe_empty(p[0]));
	EXPECT_TRUE(sim.received(Node::anon).empty());
	close(p[0]);
	close(p[1]);
}

TEST_F(AnonLifecycle, ReopenAfterUninitSendsAgain)
{
	// The pass number is the parameter, so the words 0, 1, 2 show that every reopened channel
	// delivered its message and that none was repeated.
	for (int pass = 0; pass < 3; ++pass) {
		ASSERT_EQ(ipcm_anon_init(), 0) << "pass " << pass;
		EXPECT_EQ(ipcm_anon_send_param(4, 1, uint32_t(pass)), 0);
		EXPECT_EQ(ipcm_anon_uninit(), 0);
	}
	ASSERT_TRUE(sim.wait_received(Node::anon, 3));
	auto got = sim.received(Node::anon);
	ASSERT_EQ(got.size(), 3u);
	for (uint32_t i = 0; i < 3; ++i)
		EXPECT_EQ(got[i].word(), i);
	EXPECT_EQ(sim.open_count(Node::anon), 0);
	EXPECT_EQ(count_requests(sim, Node::anon, ipcmsim::Request::close), 3);
}

// The thread's entry function is called directly on the test's own thread. It has to return for a
// null argument, or the test would hang here.
TEST(AnonThreadEntry, NullArgumentEndsAtOnce)
{
	LogCapture cap;
	cap.start();
	EXPECT_EQ(_msg_anon_proc(nullptr), nullptr);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "_msg_anon_proc", "_msg_anon_proc args is null."), 1)
	    << out;
}

} // namespace
