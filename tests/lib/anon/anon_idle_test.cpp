// SPDX-License-Identifier: MIT
//
// The receive thread while no handler has ever been registered in the
// process (nothing here registers one), and its receive wait running out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using ipcmtest::count_lines;
using ipcmtest::count_prefix;
using ipcmtest::LogCapture;
using ipcmtest::released;
using ipcmtest::wait_until;
using namespace std::chrono_literals;

namespace
{

class AnonNoHandler : public ipcmtest::AnonChannelTest
{
};

TEST_F(AnonNoHandler, MessagesAreRefusedAndBuffersReturned)
{
	const std::string null_handle = ipcmtest::ptr_text(nullptr);
	LogCapture cap;
	cap.start();
	sim.send_param(Node::anon, 2, 7, 1);
	int pos = sim.send_buffer(Node::anon, 2, 8, "text\n", 5);
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([&] { return released(sim, uint32_t(pos)); }));
	std::string out = cap.stop();

	EXPECT_EQ(
	    count_lines(out, "warning", "_msg_anon_proc",
	                "anon recv param err, handle(" + null_handle + "), port id(2) msg id(7)."),
	    1)
	    << out;
	EXPECT_EQ(
	    count_lines(out, "warning", "_msg_anon_proc",
	                "anon recv param err, handle(" + null_handle + "), port id(2) msg id(8)."),
	    1)
	    << out;
	// Only the buffer message had something to return.
	EXPECT_EQ(sim.requests(IPCM_IOC_RELEASE_BUFF).size(), 1u);
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
}

// Waits out one whole receive wait (3000 ms).
TEST_F(AnonNoHandler, ReceiveWaitRunsOutWithADebugLineAndTheThreadGoesOn)
{
	ipcm_set_log_level(4);
	LogCapture cap;
	cap.start();
	std::this_thread::sleep_for(3300ms);
	int pos = sim.send_buffer(Node::anon, 5, 1, "late", 4);
	ASSERT_GE(pos, 0);
	ASSERT_TRUE(wait_until([&] { return released(sim, uint32_t(pos)); }));
	std::string out = cap.stop();

	EXPECT_GE(count_lines(out, "debug", "_msg_anon_proc", "SELECT timeout"), 1) << out;
	EXPECT_EQ(count_prefix(out, "<warning>[_msg_anon_proc:"), 1) << out;
	EXPECT_EQ(count_prefix(out, "<err>"), 0) << out;
}

} // namespace
