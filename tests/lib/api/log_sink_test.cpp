// SPDX-License-Identifier: MIT
//
// The log sink: whole formatted lines with their level go to the host's
// function instead of standard output, from either thread, and a sink can be
// set, replaced and removed while the receive thread logs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipcm.h"
#include "ipcm/log.hpp"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"
#include "thread_annotations.hpp"

namespace
{

using ipcmtest::LogCapture;

struct Line {
	int level;
	std::string text;
};

// A sink that keeps what it is given.
struct Recorder {
	ipcm_sync::Mutex mutex;
	std::vector<Line> lines IPCM_GUARDED_BY(mutex);

	static void sink(void *context, int level, const char *line, size_t len)
	{
		auto *self = static_cast<Recorder *>(context);
		ipcm_sync::Lock lock(self->mutex);
		self->lines.push_back({level, std::string(line, len)});
	}
	std::vector<Line> snapshot()
	{
		ipcm_sync::Lock lock(mutex);
		return lines;
	}
};

class LogSink : public testing::Test
{
protected:
	void TearDown() override
	{
		EXPECT_EQ(ipcm_set_log_sink(nullptr, nullptr), 0);
		ipcm_set_log_level(3);
	}
	Recorder rec;
};

// One line of each level from the library, and one from a logging statement
// outside it, reach the sink whole and nothing reaches standard output.
TEST_F(LogSink, TakesWholeLinesWithTheirLevelInsteadOfStandardOutput)
{
	static const proc_entry none[1] = {};
	const proc_info table = {7, 0, none};
	ipcm_set_log_level(4);
	ASSERT_EQ(ipcm_set_log_sink(Recorder::sink, &rec), 0);

	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_release_buff(nullptr), -EINVAL);
	EXPECT_EQ(port_get_msg_fn(1, &table), nullptr);
	pool_get_param();
	ipcm_release_buff_by_pos(5);
	ipcm_err("from a tool %d\n", 42);
	EXPECT_EQ(cap.stop(), "");

	const std::vector<Line> got = rec.snapshot();
	const struct {
		int level;
		const char *re;
	} want[] = {
	    {IPCM_LOG_ERR, R"(<err>\[ipcm_release_buff:\d+\]data is null\.\n)"},
	    {IPCM_LOG_WARNING,
	     R"(<warning>\[port_get_msg_fn:\d+\]msg_id:1 not register func, port id:7\n)"},
	    {IPCM_LOG_INFO, R"(<info>\[pool_get_param:\d+\]ipcm_pool_addr= 0x0, size = 0x0\n)"},
	    {IPCM_LOG_DEBUG, R"(<debug>\[ipcm_release_buff_by_pos:\d+\]release buff pos\(5\)\n)"},
	    {IPCM_LOG_ERR, R"(<err>\[TestBody:\d+\]from a tool 42\n)"},
	};
	ASSERT_EQ(got.size(), std::size(want));
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].level, want[i].level) << i;
		EXPECT_TRUE(std::regex_match(got[i].text, std::regex(want[i].re))) << got[i].text;
	}
}

TEST_F(LogSink, HiddenLinesDoNotReachIt)
{
	ipcm_set_log_level(1);
	ASSERT_EQ(ipcm_set_log_sink(Recorder::sink, &rec), 0);
	pool_get_param();      // info
	ipcm_warn("hidden\n"); // warning
	ipcm_err("shown\n");
	const std::vector<Line> got = rec.snapshot();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].level, IPCM_LOG_ERR);
}

TEST_F(LogSink, RemovedSinkGivesTheLinesBackToStandardOutput)
{
	ASSERT_EQ(ipcm_set_log_sink(Recorder::sink, &rec), 0);
	ASSERT_EQ(ipcm_set_log_sink(nullptr, &rec), 0);
	LogCapture cap;
	cap.start();
	ipcm_release_buff(nullptr);
	const std::string out = cap.stop();
	EXPECT_TRUE(ipcmtest::line_matches(out.substr(0, out.size() - 1), "err",
	                                   "ipcm_release_buff", "data is null."))
	    << out;
	EXPECT_TRUE(rec.snapshot().empty());
}

// Lines longer than the stack buffer are handed over whole.
TEST_F(LogSink, LongLineArrivesWhole)
{
	const std::string text(3000, 'x');
	ASSERT_EQ(ipcm_set_log_sink(Recorder::sink, &rec), 0);
	EXPECT_EQ(ipcm_log_printf(IPCM_LOG_INFO, "%s\n", text.c_str()), 3001);
	const std::vector<Line> got = rec.snapshot();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].text, text + "\n");
}

TEST(LogPrintf, RefusesBadArgumentsAndHonoursTheGate)
{
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_log_printf(0, "x\n"), -EINVAL);
	EXPECT_EQ(ipcm_log_printf(IPCM_LOG_DEBUG + 1, "x\n"), -EINVAL);
	EXPECT_EQ(ipcm_log_printf(IPCM_LOG_ERR, nullptr), -EINVAL);
	EXPECT_EQ(ipcm_log_printf(IPCM_LOG_DEBUG, "hidden\n"), 0);
	EXPECT_EQ(ipcm_log_printf(IPCM_LOG_INFO, "<info>[host:%d]up\n", 1), 17);
	EXPECT_EQ(cap.stop(), "<info>[host:1]up\n");
}

// A sink that logs, or that tries to change the sink, is not called again
// from within itself: its lines go to standard output, its change is
// refused.
struct Reentrant {
	int calls = 0;
	int set_result = 1;
	static void sink(void *context, int level, const char *line, size_t len)
	{
		(void)level;
		(void)line;
		(void)len;
		auto *self = static_cast<Reentrant *>(context);
		self->calls++;
		self->set_result = ipcm_set_log_sink(nullptr, nullptr);
		ipcm_err("inside the sink\n");
	}
};

TEST_F(LogSink, SinkThatLogsOrChangesTheSinkDoesNotRecurse)
{
	Reentrant r;
	ASSERT_EQ(ipcm_set_log_sink(Reentrant::sink, &r), 0);
	LogCapture cap;
	cap.start();
	ipcm_err("outside\n");
	const std::string out = cap.stop();
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.set_result, -EDEADLK);
	EXPECT_EQ(ipcmtest::count_lines(out, "err", "sink", "inside the sink"), 1) << out;
	EXPECT_EQ(out.find("outside"), std::string::npos) << out;
}

// ---- Set while the receive thread logs.

// Which sink is installed: kTransition while ipcm_set_log_sink() runs.
constexpr int kTransition = -1;
constexpr int kNone = 0;
constexpr uint8_t kPort = 9;
constexpr uint8_t kMarkerPort = 10;
std::atomic<int> installed{kNone};
std::atomic<int> stale_calls{0};
std::atomic<int> sink_lines[3];
std::atomic<bool> marker_seen{false};

template <int Id> void numbered_sink(void *context, int level, const char *line, size_t len)
{
	(void)context;
	const int now = installed.load();
	if (now != Id && now != kTransition)
		stale_calls.fetch_add(1);
	if (level != IPCM_LOG_WARNING)
		return;
	if (std::string(line, len).find("port id(10)") != std::string::npos)
		marker_seen.store(true);
	else
		sink_lines[Id].fetch_add(1);
}

void install(int id)
{
	static const ipcm_log_sink_fn sinks[3] = {nullptr, numbered_sink<1>, numbered_sink<2>};
	installed.store(kTransition);
	ASSERT_EQ(ipcm_set_log_sink(sinks[id], nullptr), 0);
	installed.store(id);
}

class LogSinkRace : public ipcmtest::AnonChannelTest
{
protected:
	void TearDown() override
	{
		ipcm_set_log_sink(nullptr, nullptr);
		AnonChannelTest::TearDown();
	}
};

// Parameter messages with no handler registered: the receive thread logs one
// warning line for each. Meanwhile the test thread switches between two
// sinks and none; every line arrives exactly once, at the sink installed or
// on standard output, and a replaced sink is never called once the change
// has returned.
TEST_F(LogSinkRace, SinkChangesWhileTheReceiveThreadLogs)
{
	constexpr int kMessages = 300;
	LogCapture cap;
	cap.start();
	for (int i = 0; i < kMessages; i++)
		sim.send_param(ipcmsim::Node::anon, kPort, uint8_t(i & 0x7f), uint32_t(i));
	for (int round = 0; round < 3000; round++)
		install(round % 3);
	// A last message behind all the others, seen by a sink that stays.
	install(1);
	sim.send_param(ipcmsim::Node::anon, kMarkerPort, 0, 0);
	ASSERT_TRUE(ipcmtest::wait_until([] { return marker_seen.load(); }));
	install(kNone);
	const std::string out = cap.stop();

	const int on_stdout = ipcmtest::count_prefix(out, "<warning>[_msg_anon_proc:");
	EXPECT_EQ(sink_lines[1].load() + sink_lines[2].load() + on_stdout, kMessages) << out;
	EXPECT_EQ(stale_calls.load(), 0);
}

} // namespace
