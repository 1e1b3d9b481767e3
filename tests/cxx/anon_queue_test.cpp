// SPDX-License-Identifier: MIT
//
// AnonQueue: the anonymous channel on an eventfd. Messages come out in
// order and intact as owning Received, the descriptor is readable exactly
// while messages wait, a full queue drops the newest and returns its
// buffer, and closing returns what is still queued.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cxx_util.hpp"

namespace
{

using cxxtest::releases_of;
using cxxtest::text;
using ipcmsim::Node;
using ipcmtest::wait_until;
using namespace std::chrono_literals;

// Waits up to `ms` milliseconds; with 0 it samples the descriptor's present state. A timeout, a
// failed poll and an event without POLLIN all come out as false.
bool readable(int fd, int ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

class CxxAnonQueue : public testing::Test
{
protected:
	void SetUp() override { port.emplace(std::move(*ipcm::Port::open())); }
	// The queue is closed before the port it was opened on, and the pool is checked last, once
	// whatever the queue still held has had its chance to go back.
	void TearDown() override
	{
		queue.reset();
		port.reset();
		cxxtest::expect_pool_clean(sim);
	}
	void open(std::size_t capacity)
	{
		ipcm::Result<ipcm::AnonQueue> q = ipcm::AnonQueue::open(*port, capacity);
		ASSERT_TRUE(q) << q.error().message();
		queue.emplace(std::move(*q));
	}
	// Companion core sends: "p<value>" a parameter, anything else a payload.
	std::vector<uint32_t> send(const std::vector<std::string> &what)
	{
		std::vector<uint32_t> positions;
		// Ids count up over parameters and payloads alike and start at 0 on each call, so a
		// message's id equals its index in `what`.
		uint8_t id = 0;
		for (const std::string &w : what) {
			// "p4" goes out as the parameter 4, "one" as a payload of three bytes. A payload text
			// must not begin with 'p', or its rest would be parsed as a number.
			if (w[0] == 'p') {
				sim.send_param(Node::anon, 5, id++,
				               static_cast<uint32_t>(std::stoul(w.substr(1))));
			} else {
				int pos = sim.send_buffer(Node::anon, 5, id++, w.data(),
				                          static_cast<uint32_t>(w.size()));
				EXPECT_GE(pos, 0);
				// Parameters take no pool buffer and add no entry, so indexes here can differ from
				// those in `what`.
				positions.push_back(static_cast<uint32_t>(pos));
			}
		}
		return positions;
	}
	// Gives a message back in the notation send() takes, so that what was sent and what was
	// received compare as strings.
	std::string describe(const ipcm::Received &r)
	{
		return r.is_param() ? "p" + std::to_string(r.param()) : text(r.payload());
	}

	// Members are destroyed in reverse order, so the simulator, declared first, outlives the port
	// and the queue.
	ipcmsim::Simulator sim;
	std::optional<ipcm::Port> port;
	std::optional<ipcm::AnonQueue> queue;
};

TEST_F(CxxAnonQueue, DeliversInOrderAndTheDescriptorTellsWhileMessagesWait)
{
	open(16);
	ASSERT_GE(queue->fd(), 0);
	EXPECT_FALSE(readable(queue->fd(), 0));
	EXPECT_EQ(queue->try_pop().error(), ipcm::errc::would_block);

	const std::vector<std::string> sent = {"p1", "alpha", "p3", "delta"};
	const std::vector<uint32_t> positions = send(sent);
	ASSERT_TRUE(readable(queue->fd(), 3000));
	std::vector<ipcm::Received> got;
	// One readiness says that something waits, not that all four messages are in. The inner loop
	// may run dry early; the outer one then waits for the descriptor again and gives up after
	// three seconds.
	while (got.size() < sent.size()) {
		ASSERT_TRUE(readable(queue->fd(), 3000)) << got.size() << " taken";
		for (ipcm::Result<ipcm::Received> r = queue->try_pop(); r; r = queue->try_pop())
			got.push_back(std::move(*r));
	}
	EXPECT_FALSE(readable(queue->fd(), 0));
	for (size_t i = 0; i < sent.size(); i++) {
		EXPECT_EQ(describe(got[i]), sent[i]);
		EXPECT_EQ(got[i].port(), 5);
		EXPECT_EQ(got[i].id(), i);
	}
	// Each buffer is the message's until it is dropped.
	for (uint32_t pos : positions)
		EXPECT_EQ(releases_of(sim, pos), 0);
	// Destroying the Received objects is what returns the buffers: the count for "alpha" and
	// "delta" goes from 0 to 1 across this line.
	got.clear();
	for (uint32_t pos : positions)
		EXPECT_EQ(releases_of(sim, pos), 1);
	EXPECT_EQ(queue->dropped(), 0u);
}

TEST_F(CxxAnonQueue, FullQueueDropsTheNewestAndReturnsItsBuffer)
{
	open(2);
	// With room for two, "one" and "two" stay, while "three", "p4" and "five" are dropped. That
	// makes three drops but four positions, since "p4" has no buffer.
	const std::vector<uint32_t> positions = send({"one", "two", "three", "p4", "five"});
	ASSERT_TRUE(wait_until([&] { return queue->dropped() == 3; }, 3000ms));
	// The dropped buffers are back in the pool (a position may have been
	// taken again meanwhile); only the two queued are held.
	const ipcmsim::Accounts acc = sim.accounts();
	// Four buffers were taken; those of "three" and "five" came back, so returned is 4 - 2 = 2.
	EXPECT_EQ(acc.taken, positions.size());
	EXPECT_EQ(acc.returned, positions.size() - 2);
	ASSERT_EQ(acc.held.size(), 2u);
	// Comparing the sums keeps the check independent of the order in which `held` lists the two
	// buffers.
	EXPECT_EQ(acc.held[0].pos + acc.held[1].pos, positions[0] + positions[1]);
	EXPECT_EQ(releases_of(sim, positions[0]), 0);
	EXPECT_EQ(releases_of(sim, positions[1]), 0);

	ipcm::Result<ipcm::Received> a = queue->try_pop();
	ipcm::Result<ipcm::Received> b = queue->try_pop();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(text(a->payload()), "one");
	EXPECT_EQ(text(b->payload()), "two");
	EXPECT_EQ(queue->try_pop().error(), ipcm::errc::would_block);

	// Room again: the next message is queued.
	send({"p6"});
	ASSERT_TRUE(readable(queue->fd(), 3000));
	ipcm::Result<ipcm::Received> c = queue->try_pop();
	ASSERT_TRUE(c);
	EXPECT_EQ(c->param(), 6u);
	// Still three: taking messages out and queueing "p6" leave the count of drops alone.
	EXPECT_EQ(queue->dropped(), 3u);
}

TEST_F(CxxAnonQueue, CloseReturnsWhatIsStillQueued)
{
	open(8);
	const std::vector<uint32_t> positions = send({"left", "behind"});
	// Closing waits until both buffers are held and no longer marked `queued`, so that close()
	// meets messages the AnonQueue has already taken in.
	ASSERT_TRUE(wait_until(
	    [&] {
		    return sim.accounts().held.size() == 2 && !sim.accounts().held[0].queued &&
		           !sim.accounts().held[1].queued;
	    },
	    3000ms));
	queue->close();
	EXPECT_FALSE(queue->is_open());
	EXPECT_EQ(queue->fd(), -1);
	EXPECT_EQ(queue->try_pop().error(), ipcm::errc::not_open);
	// Checked before TearDown runs, so the release must come from close() itself and not from the
	// destruction of the queue.
	for (uint32_t pos : positions)
		EXPECT_EQ(releases_of(sim, pos), 1);
}

TEST_F(CxxAnonQueue, OpensOnAnOpenChannelAndSendsThroughIt)
{
	ipcm::Result<ipcm::AnonChannel> ch = ipcm::AnonChannel::open(*port);
	ASSERT_TRUE(ch);
	// The queue takes the channel over; from here on it is reached through queue->channel().
	ipcm::Result<ipcm::AnonQueue> q = ipcm::AnonQueue::open(std::move(*ch), 4);
	ASSERT_TRUE(q) << q.error().message();
	queue.emplace(std::move(*q));
	EXPECT_EQ(queue->capacity(), 4u);

	sim.set_echo(Node::anon, true);
	ASSERT_TRUE(queue->channel().send_param(7, 1, 99));
	ASSERT_TRUE(readable(queue->fd(), 3000));
	ipcm::Result<ipcm::Received> r = queue->try_pop();
	ASSERT_TRUE(r);
	EXPECT_EQ(r->port(), 7);
	EXPECT_EQ(r->param(), 99u);
}

TEST_F(CxxAnonQueue, OpenErrors)
{
	// The refused capacity must not leave the channel open, or the AnonChannel::open() below would
	// fail as busy.
	EXPECT_EQ(ipcm::AnonQueue::open(*port, 0).error(), ipcm::errc::invalid_argument);
	ipcm::Result<ipcm::AnonChannel> ch = ipcm::AnonChannel::open(*port);
	ASSERT_TRUE(ch);
	// Closing first gives the not_open case and also frees the channel, which open(4) needs
	// further down before the second open can report busy.
	ch->close();
	EXPECT_EQ(ipcm::AnonQueue::open(std::move(*ch), 4).error(), ipcm::errc::not_open);
	open(4);
	EXPECT_EQ(ipcm::AnonQueue::open(*port, 4).error(), ipcm::errc::busy);
}

} // namespace
