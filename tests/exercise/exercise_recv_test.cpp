// SPDX-License-Identifier: MIT
//
// test_recv_msg_loop against a companion core that sends descriptors on the
// message channel: both read modes, the replies it sends to port 1, and the
// ways out of the loop. Each pass sleeps 20 ms, so every case takes at least
// 0.4 s; ctest runs them in parallel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipcm.h"
#include "ipcm_exercise.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

namespace
{

using ipcmsim::Node;
using ipcmtest::LogCapture;

class RecvLoop : public testing::Test
{
protected:
	void SetUp() override
	{
		sim_.emplace(ipcmsim::Config());
		ASSERT_GE(ipcm_port_common_init(), 0);
		fd_ = ipcm_msg_init();
		ASSERT_GE(fd_, 0);
	}
	void TearDown() override
	{
		log_.stop();
		ipcm_msg_uninit();
		ipcm_port_common_uninit();
		sim_.reset();
	}
	ipcmsim::Simulator &sim() { return *sim_; }

	// Payload of companion message n: n repeated.
	int send_buffer(int n, uint32_t len)
	{
		std::vector<uint8_t> payload(len, static_cast<uint8_t>(n));
		return sim().send_buffer(Node::msg, 1, static_cast<uint8_t>(n), payload.data(),
		                         len);
	}

	// The replies the loop sent, in order.
	std::vector<ipcmsim::Descriptor> replies() { return sim().received(Node::msg); }

	void expect_buffer_replies(size_t count)
	{
		auto got = replies();
		ASSERT_EQ(got.size(), count);
		for (size_t n = 0; n < got.size(); n++) {
			SCOPED_TRACE("reply " + std::to_string(n));
			EXPECT_EQ(got[n].port(), 1);
			EXPECT_FALSE(got[n].is_param());
			EXPECT_EQ(got[n].msg_id(), n);
			EXPECT_EQ(got[n].len(), 48u);
			ASSERT_EQ(got[n].payload.size(), 48u);
			EXPECT_EQ(got[n].payload[8], n) << "count in byte 8";
			EXPECT_TRUE(got[n].flushed);
		}
	}

	// After the channel is closed every companion buffer is back.
	void expect_pool_clean()
	{
		ipcm_msg_uninit();
		EXPECT_TRUE(ipcmtest::wait_until([&] { return sim().accounts().held.empty(); }));
		EXPECT_TRUE(sim().accounts().violations.empty());
	}

	std::optional<ipcmsim::Simulator> sim_;
	LogCapture log_;
	int fd_ = -1;
};

TEST_F(RecvLoop, PayloadModeAnswersTwentyBufferMessages)
{
	const uint32_t lens[20] = {1,  16, 32, 48, 64, 100, 127, 128, 2,  8,
	                           10, 20, 30, 40, 50, 60,  70,  80,  90, 128};
	for (int n = 0; n < 20; n++)
		ASSERT_GE(send_buffer(n, lens[n]), 0);

	log_.start();
	EXPECT_EQ(test_recv_msg_loop(fd_, 0), 0);
	std::string out = log_.stop();

	expect_buffer_replies(20);
	EXPECT_EQ(ipcmtest::count_prefix(out, "<info>[test_send_msg:"), 20);
	EXPECT_EQ(out.find("SELECT"), std::string::npos) << out;
	expect_pool_clean();
}

TEST_F(RecvLoop, PayloadModeAnswersEveryPiece)
{
	// 300 bytes go out as 128, 128 and 44: three answers. With 17 more
	// messages the loop is done, leaving the last two unread.
	ASSERT_GE(send_buffer(0, 300), 0);
	for (int n = 1; n <= 19; n++)
		ASSERT_GE(send_buffer(n, 20), 0);

	log_.start();
	EXPECT_EQ(test_recv_msg_loop(fd_, 0), 0);
	log_.stop();
	expect_buffer_replies(20);

	MsgData left{};
	struct pollfd pfd = {fd_, POLLIN, 0};
	for (int n = 18; n <= 19; n++) {
		ASSERT_EQ(poll(&pfd, 1, 1000), 1);
		ASSERT_GE(ipcm_msg_read_msg(&left), 0);
		EXPECT_EQ(left.msg_id, n);
		ipcm_release_buff(ipcm_get_msg_data(&left));
	}
	EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the loop read more than 18 messages";
	expect_pool_clean();
}

TEST_F(RecvLoop, DescriptorModePrintsAndAnswersTwentyParameters)
{
	for (int n = 0; n < 20; n++)
		sim().send_param(Node::msg, static_cast<uint8_t>(3 + n), static_cast<uint8_t>(n),
		                 0xabc00000u + n);

	log_.start();
	EXPECT_EQ(test_recv_msg_loop(fd_, 1), 0);
	std::string out = log_.stop();

	std::string blocks;
	for (int n = 0; n < 20; n++) {
		char buf[128];
		std::snprintf(
		    buf, sizeof(buf),
		    "Recv msg:\n\tport_id(%d)\n\tmsg_id(%d)\n\tfunc_type(1)\n\tparam(%x)\n", 3 + n,
		    n, 0xabc00000u + n);
		blocks += buf;
	}
	// The blocks, with the timing lines of the replies between them.
	std::string plain;
	for (const std::string &l : ipcmtest::split_lines(out))
		if (l.rfind("<info>[test_send_msg:", 0) != 0)
			plain += l + "\n";
	EXPECT_EQ(plain, blocks);

	auto got = replies();
	ASSERT_EQ(got.size(), 20u);
	for (size_t n = 0; n < 20; n++) {
		SCOPED_TRACE("reply " + std::to_string(n));
		EXPECT_EQ(got[n].port(), 1);
		EXPECT_TRUE(got[n].is_param());
		EXPECT_EQ(got[n].msg_id(), 64 + n);
		EXPECT_EQ(got[n].word(), IPCM_EXERCISE_REPLY_BASE + n);
	}
}

TEST_F(RecvLoop, DescriptorModeShowsTheBufferWord)
{
	// A buffer message in descriptor mode shows its packed pos/len word;
	// nobody returns its buffer but the caller.
	int pos = send_buffer(7, 100);
	ASSERT_GE(pos, 0);
	for (int n = 1; n < 20; n++)
		sim().send_param(Node::msg, 5, static_cast<uint8_t>(n), n);

	log_.start();
	EXPECT_EQ(test_recv_msg_loop(fd_, 1), 0);
	std::string out = log_.stop();

	char first[128];
	std::snprintf(first, sizeof(first),
	              "Recv msg:\n\tport_id(1)\n\tmsg_id(7)\n\tfunc_type(0)\n\tparam(%x)\n",
	              (100u << 20) | static_cast<uint32_t>(pos));
	EXPECT_EQ(out.rfind(first, 0), 0u) << out.substr(0, 200);
	EXPECT_EQ(replies().size(), 20u);
	ipcm_release_buff_by_pos(pos);
}

struct ReadFault {
	uint8_t mode;
	bool ends_loop;
};

class RecvLoopReadFault : public RecvLoop, public testing::WithParamInterface<ReadFault>
{
};

TEST_P(RecvLoopReadFault, FailedRead)
{
	const ReadFault &f = GetParam();
	sim().fail_next_read(Node::msg);
	for (int n = 0; n < 20; n++) {
		if (f.mode == 0)
			ASSERT_GE(send_buffer(n, 16), 0);
		else
			sim().send_param(Node::msg, 1, static_cast<uint8_t>(n), n);
	}

	log_.start();
	EXPECT_EQ(test_recv_msg_loop(fd_, f.mode), 0);
	std::string out = log_.stop();

	if (f.ends_loop) {
		// The number printed is the wait's result: one descriptor ready.
		EXPECT_EQ(out, "read ERR[1]\n");
		EXPECT_TRUE(replies().empty());
	} else {
		EXPECT_EQ(out.find("read ERR"), std::string::npos);
		EXPECT_EQ(replies().size(), 20u);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RecvLoopReadFault, testing::Values(ReadFault{0, true}, ReadFault{1, false}),
    [](const auto &info) { return std::string(info.param.mode == 0 ? "payload" : "descriptor"); });

TEST_F(RecvLoop, FailedWaitEndsTheLoop)
{
	sim().fail_wait(Node::msg);
	log_.start();
	EXPECT_EQ(test_recv_msg_loop(fd_, 0), 0);
	std::string out = log_.stop();
	EXPECT_EQ(out, "SELECT error\n");
	EXPECT_TRUE(replies().empty());
}

TEST_F(RecvLoop, DescriptorThatIsNotOpenEndsTheLoop)
{
	log_.start();
	int spare = open("/dev/null", O_RDONLY);
	ASSERT_GE(spare, 0);
	close(spare); // a number that is now not open
	EXPECT_EQ(test_recv_msg_loop(spare, 0), 0);
	EXPECT_EQ(test_recv_msg_loop(-1, 1), 0);
	std::string out = log_.stop();
	EXPECT_EQ(out, "SELECT error\nSELECT error\n");
	EXPECT_TRUE(replies().empty());
}

// Whether the captured standard output (a file while LogCapture runs)
// holds `line` as a whole line yet.
bool captured_has_line(const std::string &line)
{
	int fd = open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, size_t(n));
	close(fd);
	for (const std::string &l : ipcmtest::split_lines(text))
		if (l == line)
			return true;
	return false;
}

TEST_F(RecvLoop, TimesOutWhileNothingArrives)
{
	// The companion core stays silent until the loop has said that its wait
	// ran out, whenever that is, then sends the 20 descriptors the loop
	// answers; standard output unbuffered meanwhile, so that the line is
	// in the capture as soon as it is written.
	std::atomic<bool> returned{false};
	log_.start();
	std::setvbuf(stdout, nullptr, _IONBF, 0);
	std::thread companion([&] {
		while (!captured_has_line("SELECT timeout"))
			if (returned.load()) // a loop that ends without waiting
				return;
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		for (int n = 0; n < 20; n++)
			sim().send_param(Node::msg, 1, static_cast<uint8_t>(n), n);
	});
	EXPECT_EQ(test_recv_msg_loop(fd_, 1), 0);
	returned.store(true);
	companion.join();
	std::string out = log_.stop();
	std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

	// It timed out before anything came, said so, and went on waiting: every
	// descriptor that came later was answered.
	EXPECT_EQ(out.rfind("SELECT timeout\n", 0), 0u) << out.substr(0, 100);
	EXPECT_EQ(replies().size(), 20u);
}

} // namespace
