// SPDX-License-Identifier: MIT
//
// Message-channel and pool exercises against the simulated driver: the
// open/close loop, the buffer sweeps with and without pool buffers, and the
// replies of test_send_msg in both forms.
#include <gtest/gtest.h>

#include <time.h>

#include <optional>
#include <regex>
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
using ipcmtest::LogCapture;
using ipcmtest::split_lines;

constexpr int kBurst[8] = {16, 32, 64, 128, 256, 512, 1024, 1536};

class ExerciseMsg : public testing::Test
{
protected:
	void SetUp() override
	{
		sim_.emplace(ipcmsim::Config());
		ASSERT_GE(ipcm_port_common_init(), 0);
	}
	void TearDown() override
	{
		log_.stop();
		ipcm_port_common_uninit();
		sim_.reset();
	}
	ipcmsim::Simulator &sim() { return *sim_; }
	bool pool_settled()
	{
		return ipcmtest::wait_until([&] { return sim().accounts().held.empty(); });
	}

	std::optional<ipcmsim::Simulator> sim_;
	LogCapture log_;
};

TEST_F(ExerciseMsg, InitLoopOpensAndClosesTheChannel100Times)
{
	ASSERT_EQ(sim().open_count(Node::msg), 0);
	log_.start();
	EXPECT_EQ(test_msg_init_loop(), 0);
	std::string out = log_.stop();

	EXPECT_EQ(sim().open_count(Node::msg), 0) << "a descriptor was left open";
	int opens = 0, closes = 0;
	for (const auto &r : sim().requests()) {
		if (r.node != Node::msg)
			continue;
		opens += r.kind == ipcmsim::Request::open;
		closes += r.kind == ipcmsim::Request::close;
	}
	EXPECT_EQ(opens, 100);
	EXPECT_EQ(closes, 100);
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>"), 0) << out;
}

TEST_F(ExerciseMsg, InitLoopGoesOnWhenTheNodeCannotBeOpened)
{
	sim().fail_open(Node::msg);
	log_.start();
	EXPECT_EQ(test_msg_init_loop(), 0);
	std::string out = log_.stop();

	EXPECT_EQ(count_lines(out, "err", "test_msg_init_loop", "UT IPCM ipcm_msg_init fail:-1."),
	          100)
	    << out;
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_init", "open /dev/ipcm fail. return:-1!"), 100);
	EXPECT_EQ(sim().open_count(Node::msg), 0);
}

TEST_F(ExerciseMsg, GetBuffLoopSweepsTheSizeTable)
{
	log_.start();
	EXPECT_EQ(test_msg_get_buff_loop(), 0);
	std::string out = log_.stop();

	auto gets = sim().requests(IPCM_IOC_GET_BUFF);
	ASSERT_EQ(gets.size(), 100u);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(gets[i].arg, static_cast<uint32_t>(test_size_table[i % 15]))
		    << "pass " << i;
	EXPECT_EQ(sim().requests(IPCM_IOC_RELEASE_BUFF).size(), 100u);
	EXPECT_TRUE(sim().accounts().held.empty());
	EXPECT_TRUE(sim().accounts().violations.empty());
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>"), 0) << out;
}

TEST_F(ExerciseMsg, GetBuffLoopWithoutPoolBuffersReportsEveryRefusedRelease)
{
	sim().exhaust_pool();
	log_.start();
	EXPECT_EQ(test_msg_get_buff_loop(), -22);
	std::string out = log_.stop();

	// Each pass: the release's own line, then the routine's.
	std::vector<std::string> lines = split_lines(out);
	ASSERT_EQ(lines.size(), 200u) << out;
	for (size_t i = 0; i < lines.size(); i += 2) {
		EXPECT_TRUE(
		    ipcmtest::line_matches(lines[i], "err", "ipcm_release_buff", "data is null."))
		    << lines[i];
		EXPECT_TRUE(ipcmtest::line_matches(lines[i + 1], "err", "test_msg_get_buff_loop",
		                                   "UT IPCM ipcm_msg_release_buff fail:-22"))
		    << lines[i + 1];
	}
	EXPECT_TRUE(sim().requests(IPCM_IOC_RELEASE_BUFF).empty());
}

TEST_F(ExerciseMsg, GetBuffHoldsEightBuffersAtOnce)
{
	log_.start();
	EXPECT_EQ(test_get_buff(), 0);
	std::string out = log_.stop();

	std::vector<std::string> lines = split_lines(out);
	ASSERT_EQ(lines.size(), 800u);
	std::regex shape(ipcmtest::log_re("info", "test_get_buff") +
	                 R"(size\(([0-9]+)\) addr\(0x(.*)\))");
	for (size_t i = 0; i < lines.size(); i++) {
		std::smatch m;
		ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
		EXPECT_EQ(std::stoi(m[1]), kBurst[i % 8]);
		EXPECT_NE(m[2], ipcmtest::ptr_text(nullptr)) << "pass " << i / 8;
	}

	// Eight takes, then eight releases in the same order, 100 times.
	std::vector<ipcmsim::Request> pool;
	for (const auto &r : sim().requests())
		if (r.kind == ipcmsim::Request::ioctl &&
		    (r.code == IPCM_IOC_GET_BUFF || r.code == IPCM_IOC_RELEASE_BUFF))
			pool.push_back(r);
	ASSERT_EQ(pool.size(), 1600u);
	for (size_t pass = 0; pass < 100; pass++) {
		for (size_t k = 0; k < 8; k++) {
			const auto &get = pool[pass * 16 + k];
			const auto &rel = pool[pass * 16 + 8 + k];
			ASSERT_EQ(get.code, IPCM_IOC_GET_BUFF);
			EXPECT_EQ(get.arg, static_cast<uint32_t>(kBurst[k]));
			ASSERT_EQ(rel.code, IPCM_IOC_RELEASE_BUFF);
			EXPECT_EQ(static_cast<int64_t>(rel.arg), get.result);
		}
	}
	EXPECT_TRUE(sim().accounts().held.empty());
}

TEST_F(ExerciseMsg, GetBuffWithoutPoolBuffersLogsNullAddressesAndSucceeds)
{
	sim().exhaust_pool();
	log_.start();
	EXPECT_EQ(test_get_buff(), 0);
	std::string out = log_.stop();

	std::string nil = ipcmtest::ptr_text(nullptr);
	int sizes = 0;
	for (int k = 0; k < 8; k++)
		sizes += count_lines(out, "info", "test_get_buff",
		                     "size(" + std::to_string(kBurst[k]) + ") addr(0x" + nil + ")");
	EXPECT_EQ(sizes, 800) << out.substr(0, 400);
	EXPECT_EQ(count_lines(out, "err", "ipcm_release_buff", "data is null."), 800);
	EXPECT_TRUE(sim().requests(IPCM_IOC_RELEASE_BUFF).empty());
}

TEST_F(ExerciseMsg, CommonRunsBothPoolRoutinesQuietlyWhenTheyPass)
{
	log_.start();
	ipcm_test_common();
	std::string out = log_.stop();

	EXPECT_EQ(sim().requests(IPCM_IOC_GET_BUFF).size(), 100u + 800u);
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>"), 0);
	EXPECT_EQ(ipcmtest::count_prefix(out, "<info>[test_get_buff:"), 800);
	EXPECT_TRUE(sim().accounts().held.empty());
}

TEST_F(ExerciseMsg, CommonReportsTheFailedSweep)
{
	sim().exhaust_pool();
	log_.start();
	ipcm_test_common();
	std::string out = log_.stop();

	EXPECT_EQ(
	    count_lines(out, "err", "ipcm_test_common", "IPCM UT test_msg_get_buff_loop fail:-22"),
	    1);
	// test_get_buff always returns 0: no line for it.
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>[ipcm_test_common:"), 1);
}

TEST(ExerciseTimestamp, IsMonotonicMicroseconds)
{
	struct timespec ts;
	ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
	uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + ts.tv_nsec / 1000u;
	uint64_t a = get_timestamp();
	EXPECT_GE(a, now);
	EXPECT_LT(a - now, 1000000u);

	struct timespec pause = {0, 3 * 1000 * 1000};
	nanosleep(&pause, nullptr);
	uint64_t b = get_timestamp();
	EXPECT_GE(b - a, 3000u);
}

// ---- test_send_msg ----

struct SendCase {
	uint8_t msg_id;
	uint8_t msg_type;
	int32_t count;
	uint8_t wire_msg_id;
	uint32_t param; // parameter form only
};

std::ostream &operator<<(std::ostream &os, const SendCase &c)
{
	return os << "msg_id " << int(c.msg_id) << " msg_type " << int(c.msg_type) << " count "
	          << c.count;
}

class ExerciseSendFixture : public ExerciseMsg
{
protected:
	void SetUp() override
	{
		ExerciseMsg::SetUp();
		ASSERT_GE(ipcm_msg_init(), 0);
	}
	void TearDown() override
	{
		ipcm_msg_uninit();
		ExerciseMsg::TearDown();
	}
};

class ExerciseSend : public ExerciseSendFixture, public testing::WithParamInterface<SendCase>
{
};

// Parses the timing line; returns t1 and t2.
void parse_timing(const std::string &out, const SendCase &c, uint64_t *t1, uint64_t *t2)
{
	std::regex shape(ipcmtest::log_re("info", "test_send_msg") +
	                 R"(msg send msgid\(([0-9]+)\) )"
	                 R"(msg_type\(([0-9]+)\) count\((-?[0-9]+)\) )"
	                 R"(t1\(([0-9]+)\) t2\(([0-9]+)\) diff\(([0-9]+)\)\n)");
	std::smatch m;
	ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
	EXPECT_EQ(std::stoi(m[1]), c.msg_id) << "msgid shows the argument before the mask";
	EXPECT_EQ(std::stoi(m[2]), c.msg_type);
	EXPECT_EQ(std::stol(m[3]), c.count);
	*t1 = std::stoull(m[4]);
	*t2 = std::stoull(m[5]);
	EXPECT_GT(*t1, 0u);
	EXPECT_GE(*t2, *t1);
	EXPECT_EQ(std::stoull(m[6]), *t2 - *t1);
}

TEST_P(ExerciseSend, SendsOneReplyToPortOne)
{
	const SendCase &c = GetParam();
	log_.start();
	EXPECT_EQ(test_send_msg(c.msg_id, c.msg_type, c.count), 0);
	std::string out = log_.stop();

	uint64_t t1 = 0, t2 = 0;
	parse_timing(out, c, &t1, &t2);

	auto got = sim().received(Node::msg);
	ASSERT_EQ(got.size(), 1u);
	const auto &d = got[0];
	EXPECT_EQ(d.port(), 1);
	EXPECT_EQ(d.msg_id(), c.wire_msg_id);
	EXPECT_EQ(d.bytes[2], 0);
	EXPECT_EQ(d.bytes[3], 0);
	if (c.msg_type != 0) {
		EXPECT_TRUE(d.is_param());
		EXPECT_EQ(d.word(), c.param);
		EXPECT_TRUE(sim().requests(IPCM_IOC_GET_BUFF).empty());
		return;
	}

	EXPECT_FALSE(d.is_param());
	EXPECT_EQ(d.len(), 48u);
	EXPECT_TRUE(d.flushed);
	ASSERT_EQ(d.payload.size(), 48u);
	uint64_t stamp = 0;
	for (int b = 0; b < 8; b++)
		stamp |= static_cast<uint64_t>(d.payload[b]) << (8 * b);
	EXPECT_EQ(stamp, t1) << "payload starts with the start timestamp, little-endian";
	EXPECT_EQ(d.payload[8], static_cast<uint8_t>(c.count));
	for (size_t b = 9; b < 48; b++)
		EXPECT_EQ(d.payload[b], 0) << "byte " << b;
	// The companion core returns the buffer; the sender never does.
	EXPECT_TRUE(pool_settled());
	EXPECT_TRUE(sim().requests(IPCM_IOC_RELEASE_BUFF).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExerciseSend,
    testing::Values(SendCase{5, 0, 300, 5, 0},    // byte 8 = 44
                    SendCase{255, 0, -1, 127, 0}, // 7-bit mask; byte 8 = 0xff
                    SendCase{0, 0, 0, 0, 0},      //
                    SendCase{200, 1, 1, 72, IPCM_EXERCISE_REPLY_BASE + 1},
                    SendCase{127, 7, 0x7fffffff, 127, IPCM_EXERCISE_REPLY_BASE + 0x7fffffffu},
                    // count + the reply base reaches 2^32: param wraps to 0.
                    SendCase{1, 1, static_cast<int32_t>(0u - IPCM_EXERCISE_REPLY_BASE), 1, 0},
                    SendCase{64, 255, -1, 64, IPCM_EXERCISE_REPLY_BASE - 1}));

TEST_F(ExerciseSendFixture, WithoutABufferSendsNothing)
{
	sim().exhaust_pool();
	log_.start();
	EXPECT_EQ(test_send_msg(5, 0, 300), 0);
	std::string out = log_.stop();

	EXPECT_TRUE(sim().received(Node::msg).empty());
	EXPECT_EQ(ipcmtest::count_prefix(out, "<err>[test_send_msg:"), 1) << out;
	EXPECT_EQ(out.find("msg send"), std::string::npos) << out;

	// The parameter form needs no buffer.
	log_.start();
	EXPECT_EQ(test_send_msg(5, 1, 300), 0);
	log_.stop();
	ASSERT_EQ(sim().received(Node::msg).size(), 1u);
	EXPECT_TRUE(sim().received(Node::msg)[0].is_param());
}

TEST_F(ExerciseSendFixture, ARefusedWriteGivesTheBufferBack)
{
	sim().fail_write(Node::msg, -1, 1);
	log_.start();
	EXPECT_EQ(test_send_msg(9, 0, 3), 0);
	log_.stop();

	EXPECT_TRUE(sim().received(Node::msg).empty());
	EXPECT_TRUE(sim().accounts().held.empty());
	EXPECT_TRUE(sim().accounts().violations.empty());
	EXPECT_EQ(sim().requests(IPCM_IOC_RELEASE_BUFF).size(), 1u);
}

} // namespace
