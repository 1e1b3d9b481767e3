// SPDX-License-Identifier: MIT
//
// The anonymous-channel exercises end to end: the pattern senders against a
// companion core that sends every message back, so that the validating
// handler sees each one, and the senders' failure paths. The senders sleep
// 20 ms per message (2 s and 6.1 s a run); each case is its own test so
// that ctest runs them in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_exercise.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

namespace
{

using ipcmsim::Node;
using ipcmtest::count_lines;
using ipcmtest::count_prefix;
using ipcmtest::LogCapture;

// Results of the validating handler, counted on the receive thread.
std::atomic<int> handled{0};
// counting() raises this before handled, so once wait_handled(n) has returned true, the verdicts
// of those n messages are already in it.
std::atomic<int> failed{0};

// Wraps the validating handler so that a test can count its verdicts. It is registered with user
// data 0, which it ignores, and passes IPCM_EXERCISE_REG_MAGIC itself, because _anon_msg_process
// refuses any other value before it looks at the message.
int counting(uintptr_t, const AnonMsg *msg)
{
	int r = _anon_msg_process(IPCM_EXERCISE_REG_MAGIC, msg);
	if (r < 0)
		failed++;
	handled++;
	return r;
}

class AnonExercise : public testing::Test
{
protected:
	// The order matters: the simulator must exist before the library opens anything, and the log
	// capture starts before anon_test_init so that lines from the init are caught too. open_ is
	// set last, so a failed init is never followed by anon_test_uninit.
	void start(const ipcmsim::Config &cfg)
	{
		sim_.emplace(cfg);
		handled = 0;
		failed = 0;
		ASSERT_GE(ipcm_port_common_init(), 0);
		log_.start();
		ASSERT_EQ(anon_test_init(), 0);
		open_ = true;
	}
	// The counting handler is registered after anon_test_init and before anything is sent, so that
	// every echoed message passes through it.
	void start_echo()
	{
		start(ipcmsim::Config().with_console(false).with_echo_anon(true));
		// Count what the validating handler decides.
		ASSERT_EQ(ipcm_anon_register_handle(counting, 0), 0);
	}
	// Closes the channel before ending the capture, so lines logged during the shutdown are part
	// of the result. A test calls this to get its log and TearDown calls it again; open_ keeps the
	// second call from closing the channel twice.
	std::string stop()
	{
		if (open_) {
			EXPECT_EQ(anon_test_uninit(), 0);
			open_ = false;
		}
		return log_.stop();
	}
	// Undoes start() in reverse: channel, port core, then the simulator, which the library calls
	// before it still rely on.
	void TearDown() override
	{
		stop();
		ipcm_port_common_uninit();
		sim_.reset();
	}
	ipcmsim::Simulator &sim() { return *sim_; }
	// Polls, because messages are handled on the receive thread. It accepts more than n as well,
	// so the tests that need an exact number compare handled again afterwards.
	bool wait_handled(int n)
	{
		return ipcmtest::wait_until([&] { return handled.load() >= n; });
	}
	// Polls the simulator's accounts until no buffer is listed as held, instead of looking once.
	bool pool_settled()
	{
		return ipcmtest::wait_until([&] { return sim().accounts().held.empty(); });
	}

	std::optional<ipcmsim::Simulator> sim_;
	LogCapture log_;
	bool open_ = false;
};

TEST_F(AnonExercise, SendMsgPassesValidationEndToEnd)
{
	start_echo();
	EXPECT_EQ(anon_test_send_msg(), 0);
	// Waits for the last echo before stop() closes the channel; otherwise messages still on their
	// way would be missing from the counts and the log.
	EXPECT_TRUE(wait_handled(100));
	std::string out = stop();

	EXPECT_EQ(handled.load(), 100);
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(count_prefix(out, "<err>"), 0) << out.substr(0, 2000);
	EXPECT_EQ(count_prefix(out, "<info>[_anon_msg_process:"), 100);

	std::vector<ipcmsim::Descriptor> sent = sim().received(Node::anon);
	ASSERT_EQ(sent.size(), 100u);
	// Pass i takes its size from entry i mod 15 and fills it with one byte value derived from i.
	// Pass 17, for example, has msg_id 17, test_size_table[2] bytes, and 17 +
	// IPCM_EXERCISE_FILL_ADDEND in each of them.
	for (int i = 0; i < 100; i++) {
		SCOPED_TRACE("pass " + std::to_string(i));
		const auto &d = sent[i];
		EXPECT_EQ(d.port(), 2);
		EXPECT_EQ(d.msg_id(), i);
		EXPECT_FALSE(d.is_param());
		EXPECT_EQ(d.len(), static_cast<uint32_t>(test_size_table[i % 15]));
		EXPECT_TRUE(d.flushed);
		EXPECT_EQ(d.payload, std::vector<uint8_t>(d.len(), i + IPCM_EXERCISE_FILL_ADDEND));
	}
	EXPECT_TRUE(pool_settled());
	EXPECT_TRUE(sim().accounts().violations.empty());
}

TEST_F(AnonExercise, SendParamPassesValidationEndToEnd)
{
	start_echo();
	EXPECT_EQ(anon_test_send_param(), 0);
	EXPECT_TRUE(wait_handled(255));
	std::string out = stop();

	EXPECT_EQ(handled.load(), 255);
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(count_prefix(out, "<err>"), 0) << out.substr(0, 2000);

	std::vector<ipcmsim::Descriptor> sent = sim().received(Node::anon);
	ASSERT_EQ(sent.size(), 255u);
	// k follows the sending order, with msg_id as the inner loop. 17 ports times 15 msg_ids make
	// the 255 messages; port 17 with msg_id 9 is number 16.
	size_t k = 0;
	for (int p = 2; p <= 254; p += 15) {
		for (int m = 0; m <= 126; m += 9, k++) {
			SCOPED_TRACE("port " + std::to_string(p) + " msg_id " + std::to_string(m));
			EXPECT_EQ(sent[k].port(), p);
			EXPECT_EQ(sent[k].msg_id(), m);
			EXPECT_TRUE(sent[k].is_param());
			EXPECT_EQ(sent[k].word(), IPCM_EXERCISE_PATTERN_BASE + p + m);
		}
	}
	// The steps of 15 from port 2 end at 242, as 257 is past the bound of 254. The last word
	// therefore adds 242 + 126 = 368.
	EXPECT_EQ(sent.back().port(), 242);
	EXPECT_EQ(sent.back().word(), IPCM_EXERCISE_PATTERN_BASE + 368);
	// Parameter messages carry their value in the descriptor, so the sweep must never have asked
	// the pool for a buffer.
	EXPECT_TRUE(sim().accounts().held.empty());
	EXPECT_TRUE(sim().requests(IPCM_IOC_GET_BUFF).empty());
}

TEST_F(AnonExercise, SendMsgWithoutPoolBuffersSendsNothing)
{
	start(ipcmsim::Config().with_console(false));
	// With no buffer to be had, each of the 100 passes logs one line and goes on, and the sender
	// still returns 0.
	sim().exhaust_pool();
	EXPECT_EQ(anon_test_send_msg(), 0);
	std::string out = stop();

	EXPECT_EQ(count_lines(out, "err", "anon_test_send_msg", "ipcm get buf fail."), 100);
	EXPECT_EQ(count_prefix(out, "<err>"), 100);
	EXPECT_TRUE(sim().received(Node::anon).empty());
}

TEST_F(AnonExercise, RefusedSendsAreLoggedAndTheirBuffersReturned)
{
	start(ipcmsim::Config().with_console(false));
	// Every write to the node is refused with -1. The sender has taken a buffer by then, so it has
	// to give it back itself: 100 passes, 100 release requests and nothing held at the end.
	sim().fail_write(Node::anon, -1);
	EXPECT_EQ(anon_test_send_msg(), -1);
	std::string out = stop();

	// The number is bytes 0-3: port 2 in the low byte, then the msg_id.
	for (int i : {0, 1, 15, 99}) {
		// Pass 15 prints as f02 and pass 99 as 6302, so each expected line can match one pass
		// only.
		char msg[96];
		std::snprintf(msg, sizeof(msg), "======ipcm_anon_send_msg send fail msg:%x ret:-1",
		              (i << 8) | 2);
		EXPECT_EQ(count_lines(out, "err", "anon_test_send_msg", msg), 1) << msg;
	}
	EXPECT_EQ(count_prefix(out, "<err>[anon_test_send_msg:"), 100);
	EXPECT_TRUE(sim().received(Node::anon).empty());
	EXPECT_EQ(sim().requests(IPCM_IOC_RELEASE_BUFF).size(), 100u);
	EXPECT_TRUE(sim().accounts().held.empty());
	EXPECT_TRUE(sim().accounts().violations.empty());
}

TEST_F(AnonExercise, RefusedParamSendsAreLoggedAndTheSweepGoesOn)
{
	start(ipcmsim::Config().with_console(false));
	// The driver's -5 reaches the program as the kernel returns it: -1, EIO.
	sim().fail_write(Node::anon, -5);
	EXPECT_EQ(anon_test_send_param(), -1);
	std::string out = stop();

	EXPECT_EQ(count_prefix(out, "<err>[anon_test_send_param:"), 255);
	EXPECT_EQ(count_lines(out, "err", "anon_test_send_param",
	                      "======anon send param fail, i(2) j(0) except(0) ret(-1)."),
	          1);
	EXPECT_EQ(count_lines(out, "err", "anon_test_send_param",
	                      "======anon send param fail, i(242) j(126) except(0) ret(-1)."),
	          1);
	EXPECT_TRUE(sim().received(Node::anon).empty());
}

TEST_F(AnonExercise, CorruptedMessagesFromTheCompanionAreReported)
{
	start(ipcmsim::Config().with_console(false));
	ASSERT_EQ(ipcm_anon_register_handle(counting, 0), 0);
	// The payload that msg_id 5 calls for. The copy differs in byte 3 alone, so exactly one err
	// line, naming data[3], may follow.
	std::vector<uint8_t> good(10, 5 + IPCM_EXERCISE_FILL_ADDEND);
	std::vector<uint8_t> bad = good;
	bad[3] = 0x77;
	ASSERT_GE(sim().send_buffer(Node::anon, 2, 5, good.data(), good.size()), 0);
	ASSERT_GE(sim().send_buffer(Node::anon, 2, 5, bad.data(), bad.size()), 0);
	// Port 17 and msg_id 9 call for the base plus 26. The second message leaves the 26 out and
	// must be the only parameter reported.
	sim().send_param(Node::anon, 17, 9, IPCM_EXERCISE_PATTERN_BASE + 26);
	sim().send_param(Node::anon, 17, 9, IPCM_EXERCISE_PATTERN_BASE);
	ASSERT_TRUE(wait_handled(4));
	std::string out = stop();

	EXPECT_EQ(failed.load(), 2);
	EXPECT_EQ(count_prefix(out, "<info>[_anon_msg_process:"), 4);
	char expect_byte[128];
	std::snprintf(expect_byte, sizeof(expect_byte),
	              "======anon recv data fail, data_type(0), data[3](77), except(%x)",
	              5 + IPCM_EXERCISE_FILL_ADDEND);
	char expect_param[128];
	std::snprintf(expect_param, sizeof(expect_param),
	              "======anon recv data fail, data_type(1), data(%x) except(%x)",
	              IPCM_EXERCISE_PATTERN_BASE, IPCM_EXERCISE_PATTERN_BASE + 26);
	EXPECT_EQ(count_lines(out, "err", "_anon_msg_process", expect_byte), 1) << out;
	EXPECT_EQ(count_lines(out, "err", "_anon_msg_process", expect_param), 1) << out;
	EXPECT_EQ(count_prefix(out, "<err>"), 2) << out;
	EXPECT_TRUE(pool_settled());
}

TEST_F(AnonExercise, InitFailsWhenTheNodeCannotBeOpened)
{
	// Set up by hand, since start() requires anon_test_init to succeed. open_ stays false, so
	// TearDown does not close a channel that never opened.
	sim_.emplace(ipcmsim::Config());
	ASSERT_GE(ipcm_port_common_init(), 0);
	sim().fail_open(Node::anon);
	log_.start();
	EXPECT_EQ(anon_test_init(), -1);
	std::string out = log_.stop();
	EXPECT_EQ(
	    count_lines(out, "err", "anon_test_init", "======anon test ipcm_anon_init fail:-1."), 1)
	    << out;
	EXPECT_EQ(sim().open_count(Node::anon), 0);
}

} // namespace
