// SPDX-License-Identifier: MIT
//
// The anonymous channel's record across the channel's own stops and
// starts: a handler that closes and opens the channel again while its
// receive thread still finishes its message beside the new one, and two
// uninits at once. Built with ThreadSanitizer, a field shared by the old
// and the new receive thread, or two uninits both taking the thread to
// join, is a reported race.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using ipcmtest::released;
using ipcmtest::releases;
using ipcmtest::wait_until;

namespace
{

// ---- A handler that closes and opens the channel again.

struct Reopen {
	ipcmsim::Simulator *sim = nullptr;
	std::atomic<int> calls{0};
	std::atomic<int> uninit_result{1};
	std::atomic<int> init_result{1};
	std::atomic<int> second_pos{-1};
	std::atomic<int> kept{1};
	std::atomic<bool> second_in{false};
	std::atomic<bool> first_out{false};
};
Reopen reopen;

// The first message (on the first receive thread) closes the channel,
// opens it again and sends a second buffer message, which the new receive
// thread hands to this handler while the first call still runs: the first
// call returns only once the second one kept its buffer, so both threads
// come out of their calls at about the same time.
int reopening_handler(uintptr_t, const AnonMsg *)
{
	const int call = reopen.calls.fetch_add(1);
	if (call == 0) {
		reopen.uninit_result = ipcm_anon_uninit();
		reopen.init_result = ipcm_anon_init();
		reopen.second_pos = reopen.sim->send_buffer(Node::anon, 4, 2, "new", 3);
		wait_until([] { return reopen.second_in.load(); });
		reopen.first_out = true;
	} else if (call == 1) {
		reopen.kept = ipcm_anon_keep_buffer();
		reopen.second_in = true;
	}
	return 0;
}

class AnonOwner : public ipcmtest::PortCoreTest
{
protected:
	void TearDown() override
	{
		EXPECT_EQ(ipcm_anon_uninit(), 0);
		EXPECT_EQ(sim.open_count(Node::anon), 0);
		EXPECT_TRUE(sim.accounts().violations.empty());
		PortCoreTest::TearDown();
	}
};

TEST_F(AnonOwner, HandlerThatReopensTheChannelLeavesEachThreadItsOwnMessage)
{
	reopen.sim = &sim;
	reopen.calls = 0;
	reopen.uninit_result = 1;
	reopen.init_result = 1;
	reopen.second_pos = -1;
	reopen.kept = 1;
	reopen.second_in = false;
	reopen.first_out = false;
	ASSERT_EQ(ipcm_anon_register_handle(reopening_handler, 0), 0);
	ASSERT_EQ(ipcm_anon_init(), 0);
	const int first = sim.send_buffer(Node::anon, 3, 1, "old", 3);
	ASSERT_GE(first, 0);

	ASSERT_TRUE(wait_until([] { return reopen.first_out.load(); }));
	EXPECT_EQ(reopen.uninit_result.load(), 0);
	EXPECT_EQ(reopen.init_result.load(), 0);
	const int second = reopen.second_pos.load();
	ASSERT_GE(second, 0);
	EXPECT_EQ(reopen.kept.load(), second) << "the new thread's handler kept another buffer";

	// The old thread returns its own buffer; the new one leaves the kept one.
	EXPECT_TRUE(wait_until([&] { return released(sim, uint32_t(first)); }));
	sim.send_param(Node::anon, 4, 3, 0); // passes the new thread through a call
	ASSERT_TRUE(wait_until([] { return reopen.calls.load() == 3; }));
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{uint32_t(first)});
	EXPECT_EQ(ipcm_release_buff_by_pos(uint32_t(second)), 0);
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_EQ(sim.open_count(Node::anon), 1) << "the reopened channel is open";
}

// ---- Two uninits at once.

struct Held {
	std::atomic<int> in_handler{0};
	std::atomic<int> callers{0};
	std::atomic<bool> handler_done{false};
};
Held held;

// Holds the first call until both uninits have been called.
int holding_handler(uintptr_t, const AnonMsg *)
{
	if (held.in_handler.fetch_add(1) == 0) {
		wait_until([] { return held.callers.load() == 2; });
		held.handler_done = true;
	}
	return 0;
}

TEST_F(AnonOwner, TwoUninitsAtOnceBothReturnOnceTheThreadHasEnded)
{
	held.in_handler = 0;
	held.callers = 0;
	held.handler_done = false;
	ASSERT_EQ(ipcm_anon_register_handle(holding_handler, 0), 0);
	ASSERT_EQ(ipcm_anon_init(), 0);
	sim.send_param(Node::anon, 5, 1, 1);
	ASSERT_TRUE(wait_until([] { return held.in_handler.load() == 1; }));

	int result[2] = {1, 1};
	bool done_at_return[2] = {false, false};
	std::vector<std::thread> stoppers;
	for (int i = 0; i < 2; i++)
		stoppers.emplace_back([&, i] {
			held.callers.fetch_add(1);
			result[i] = ipcm_anon_uninit();
			done_at_return[i] = held.handler_done.load();
		});
	for (std::thread &t : stoppers)
		t.join();
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(result[i], 0) << "uninit " << i;
		EXPECT_TRUE(done_at_return[i])
		    << "uninit " << i << " returned while the handler ran";
	}
	EXPECT_EQ(sim.open_count(Node::anon), 0);

	// Closed whole: the channel opens and receives again.
	ASSERT_EQ(ipcm_anon_init(), 0);
	sim.send_param(Node::anon, 5, 1, 2);
	EXPECT_TRUE(wait_until([] { return held.in_handler.load() == 2; }));
}

} // namespace
