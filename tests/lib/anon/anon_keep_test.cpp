// SPDX-License-Identifier: MIT
//
// ipcm_anon_keep_buffer(): a handler that keeps the buffer of a buffer
// message returns it itself, later, by position; the receive thread then
// does not. Only the handler of a buffer message may keep it, and once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using ipcmtest::releases;
using ipcmtest::wait_until;
using namespace std::chrono_literals;

namespace
{

// What the handler got from two calls of ipcm_anon_keep_buffer().
struct Kept {
	std::atomic<int> first{1};
	std::atomic<int> second{1};
	std::atomic<int> calls{0};
};
Kept kept;

int keeping_handler(uintptr_t, const AnonMsg *)
{
	kept.first = ipcm_anon_keep_buffer();
	kept.second = ipcm_anon_keep_buffer();
	kept.calls++;
	return 0;
}

class AnonKeep : public ipcmtest::AnonChannelTest
{
protected:
	void SetUp() override
	{
		kept.first = 1;
		kept.second = 1;
		kept.calls = 0;
		ASSERT_EQ(ipcm_anon_register_handle(keeping_handler, 0), 0);
		ASSERT_NO_FATAL_FAILURE(AnonChannelTest::SetUp());
	}
};

TEST_F(AnonKeep, KeptBufferIsTheHandlersToReturn)
{
	const char text[] = "kept";
	const int pos = sim.send_buffer(Node::anon, 3, 1, text, sizeof(text));
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([] { return kept.calls.load() == 1; }, 3000ms));
	EXPECT_EQ(kept.first.load(), pos);
	EXPECT_EQ(kept.second.load(), -EINVAL);

	// The receive thread has gone on without returning it.
	sim.send_param(Node::anon, 3, 2, 0);
	ASSERT_TRUE(wait_until([] { return kept.calls.load() == 2; }, 3000ms));
	EXPECT_TRUE(releases(sim).empty());
	EXPECT_EQ(kept.first.load(), -EINVAL); // a parameter message has no buffer

	EXPECT_EQ(ipcm_release_buff_by_pos(pos), 0);
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{static_cast<uint32_t>(pos)});
}

TEST_F(AnonKeep, OnlyTheHandlerKeeps)
{
	ipcmtest::LogCapture log;
	log.start();
	EXPECT_EQ(ipcm_anon_keep_buffer(), -EACCES);
	const std::string out = log.stop();
	EXPECT_EQ(ipcmtest::count_lines(out, "err", "ipcm_anon_keep_buffer",
	                                "not called by the anon handler."),
	          1)
	    << out;
}

} // namespace
