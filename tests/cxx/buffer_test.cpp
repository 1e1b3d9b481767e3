// SPDX-License-Identifier: MIT
//
// Buffer: each pool buffer goes back exactly once, by its owner, on every
// path: dropped, moved, reset, refused by a send; and never by a sender
// once the send succeeded.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cxx_util.hpp"
#include "ipcm_driver.h"

namespace
{

using cxxtest::releases_of;
using ipcmsim::Node;

// The members are public because the lambdas in the SendWay table get a CxxBuffer and reach for
// its channels from outside the class.
class CxxBuffer : public testing::Test
{
public:
	void SetUp() override
	{
		ipcm::Result<ipcm::Port> p = ipcm::Port::open();
		ASSERT_TRUE(p) << p.error().message();
		port.emplace(std::move(*p));
	}
	// Channels close before the port. Tests that opened neither leave the optionals empty, and
	// resetting those does nothing.
	void TearDown() override
	{
		anon.reset();
		msg.reset();
		port.reset();
		cxxtest::expect_pool_clean(sim);
	}

	// A fatal assertion cannot be used in a function that returns a value, so a failure is
	// recorded and an empty Buffer handed back; callers that depend on the buffer test it.
	ipcm::Buffer take(size_t size)
	{
		ipcm::Result<ipcm::Buffer> b = port->buffer(size);
		EXPECT_TRUE(b) << b.error().message();
		return b ? std::move(*b) : ipcm::Buffer();
	}

	ipcmsim::Simulator sim;
	std::optional<ipcm::Port> port;
	std::optional<ipcm::AnonChannel> anon;
	std::optional<ipcm::MsgChannel> msg;
};

TEST_F(CxxBuffer, DroppedBufferIsReturnedOnce)
{
	uint32_t pos;
	{
		ipcm::Buffer b = take(64);
		ASSERT_TRUE(b);
		EXPECT_EQ(b.size(), 64u);
		EXPECT_EQ(b.data().size(), 64u);
		// The view points straight into the pool: its address is the one the C interface gives for
		// the same position.
		EXPECT_EQ(static_cast<void *>(b.data().data()), ipcm_pos_to_addr(b.pos()));
		// Kept outside the block, because the release can be looked up only after `b` is gone.
		pos = b.pos();
		EXPECT_EQ(releases_of(sim, pos), 0);
	}
	EXPECT_EQ(releases_of(sim, pos), 1);
}

TEST_F(CxxBuffer, MovedFromOwnersReturnNothing)
{
	ipcm::Buffer a = take(32);
	const uint32_t pos = a.pos();
	// Ownership goes from `a` to `b` to `c`. Resetting either of the first two afterwards must not
	// release the position, and the second reset of `c` must not release it again.
	ipcm::Buffer b = std::move(a);
	EXPECT_FALSE(a);
	EXPECT_EQ(a.size(), 0u);
	a.reset();
	ipcm::Buffer c;
	c = std::move(b);
	b.reset();
	EXPECT_EQ(releases_of(sim, pos), 0);
	c.reset();
	c.reset();
	EXPECT_EQ(releases_of(sim, pos), 1);
}

TEST_F(CxxBuffer, AssigningOverAnOwnerReturnsItsBuffer)
{
	ipcm::Buffer x = take(16), y = take(16);
	const uint32_t px = x.pos(), py = y.pos();
	// The buffer `x` had goes back at the assignment, while the one from `y` keeps its position
	// and lives on in `x`.
	x = std::move(y);
	EXPECT_EQ(releases_of(sim, px), 1);
	EXPECT_EQ(x.pos(), py);
	// Assigning an empty Buffer returns the old one just as reset() does.
	x = ipcm::Buffer();
	EXPECT_EQ(releases_of(sim, py), 1);
}

TEST_F(CxxBuffer, DetachHandsTheBufferOver)
{
	ipcm::Buffer b = take(16);
	// From here the position is a bare number that no object will release. The C call below has to
	// do it, or the pool check in TearDown would find the buffer still held.
	const uint32_t pos = b.detach();
	EXPECT_FALSE(b);
	b.reset();
	EXPECT_EQ(releases_of(sim, pos), 0);
	EXPECT_EQ(ipcm_release_buff_by_pos(static_cast<int>(pos)), 0);
	EXPECT_EQ(releases_of(sim, pos), 1);
}

TEST_F(CxxBuffer, TakeErrors)
{
	// The longest length is allowed and one byte more is not. The buffer taken on the next line is
	// a temporary and goes back at the end of its statement.
	EXPECT_EQ(port->buffer(IPCM_MSG_LEN_MAX + 1).error(), ipcm::errc::invalid_argument);
	EXPECT_TRUE(port->buffer(IPCM_MSG_LEN_MAX));
	sim.exhaust_pool();
	EXPECT_EQ(port->buffer(8).error(), ipcm::errc::no_buffer);
}

// The same rules through either channel's send.
struct SendWay {
	const char *name;
	Node node;
	// Gets the fixture rather than a channel, since the table is built before a fixture object
	// exists and the channels are opened in its SetUp().
	std::function<ipcm::SendResult(CxxBuffer &, uint8_t, ipcm::Buffer &&)> send;
};

class CxxBufferSend : public CxxBuffer, public testing::WithParamInterface<SendWay>
{
protected:
	void SetUp() override
	{
		// The base opens the port that both channels need. Both are opened for either parameter,
		// though a test sends through one.
		CxxBuffer::SetUp();
		anon.emplace(std::move(*ipcm::AnonChannel::open(*port)));
		msg.emplace(std::move(*ipcm::MsgChannel::open(*port)));
	}
	ipcm::SendResult send(uint8_t to, ipcm::Buffer &&b)
	{
		return GetParam().send(*this, to, std::move(b));
	}
};

TEST_P(CxxBufferSend, SentBufferIsTheReceiversAndNotReturnedBySender)
{
	// Room for exactly the five bytes that fill() copies; the receiver's payload is compared over
	// its whole length.
	ipcm::Buffer b = take(5);
	cxxtest::fill(b, "hello");
	const uint32_t pos = b.pos();
	ipcm::SendResult r = send(3, std::move(b));
	ASSERT_TRUE(r) << r.error().message();
	// After a successful send neither the caller's Buffer nor the result owns the position, so
	// nothing on this side can release it.
	EXPECT_FALSE(b);
	EXPECT_FALSE(r.buffer());
	std::vector<ipcmsim::Descriptor> got = sim.received(GetParam().node);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].port(), 3);
	EXPECT_EQ(got[0].msg_id(), 9);
	EXPECT_FALSE(got[0].is_param());
	EXPECT_EQ(got[0].pos(), pos);
	EXPECT_TRUE(got[0].flushed);
	EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "hello");
	EXPECT_EQ(releases_of(sim, pos), 0);
}

TEST_P(CxxBufferSend, RefusedSendGivesTheBufferBack)
{
	sim.fail_write(GetParam().node);
	ipcm::Buffer b = take(8);
	const uint32_t pos = b.pos();
	ipcm::SendResult r = send(3, std::move(b));
	ASSERT_FALSE(r);
	EXPECT_EQ(r.error(), ipcm::errc::refused);
	// The caller's Buffer is empty even though the send failed: the buffer now lives in the
	// result, and has to be moved out of there to be kept.
	EXPECT_FALSE(b);
	ASSERT_TRUE(r.buffer());
	EXPECT_EQ(r.buffer().pos(), pos);
	EXPECT_EQ(releases_of(sim, pos), 0);

	// Back with the caller, it can go again.
	sim.clear_faults();
	ipcm::SendResult again = send(3, std::move(r.buffer()));
	EXPECT_TRUE(again) << again.error().message();
	EXPECT_EQ(releases_of(sim, pos), 0);
}

// A refused flush sends nothing: the error and the buffer come back, as
// after a refused send, and the buffer can go again.
TEST_P(CxxBufferSend, RefusedPackingSendsNothingAndGivesTheBufferBack)
{
	ipcm::Buffer first = take(8); // the buffer sent is not the one at position 0
	ipcm::Buffer b = take(8);
	const uint32_t pos = b.pos();
	ASSERT_NE(pos, first.pos());
	// Here the flush fails and not the write, so the empty list of received descriptors shows that
	// the flush comes before the write and stops it.
	sim.fail_request(IPCM_IOC_FLUSH);
	ipcm::SendResult r = send(3, std::move(b));
	ASSERT_FALSE(r);
	EXPECT_EQ(r.error(), ipcm::errc::refused);
	EXPECT_TRUE(sim.received(GetParam().node).empty());
	ASSERT_TRUE(r.buffer());
	EXPECT_EQ(r.buffer().pos(), pos);
	EXPECT_EQ(releases_of(sim, pos), 0);

	sim.clear_faults();
	ipcm::SendResult again = send(3, std::move(r.buffer()));
	ASSERT_TRUE(again) << again.error().message();
	std::vector<ipcmsim::Descriptor> got = sim.received(GetParam().node);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].pos(), pos);
	EXPECT_TRUE(got[0].flushed);
}

TEST_P(CxxBufferSend, DroppedRefusalReturnsTheBufferOnce)
{
	sim.fail_write(GetParam().node);
	ipcm::Buffer b = take(8);
	const uint32_t pos = b.pos();
	{
		// The refused buffer is left in the result on purpose; the end of the block destroys both,
		// which makes the one release.
		ipcm::SendResult r = send(3, std::move(b));
		EXPECT_FALSE(r);
	}
	EXPECT_EQ(releases_of(sim, pos), 1);
}

TEST_P(CxxBufferSend, EmptyBufferIsRefused)
{
	ipcm::SendResult r = send(3, ipcm::Buffer());
	// There is no buffer to name in a descriptor, so the send is turned down and nothing is
	// written.
	EXPECT_EQ(r.error(), ipcm::errc::invalid_argument);
	EXPECT_TRUE(sim.received(GetParam().node).empty());
}

// Each CxxBufferSend test runs once for each entry, with "Anon" or "Msg" at the end of its name.
// Id 9 is fixed in both lambdas and checked on the receiving side.
INSTANTIATE_TEST_SUITE_P(Channels, CxxBufferSend,
                         testing::Values(SendWay{"Anon", Node::anon,
                                                 [](CxxBuffer &t, uint8_t to, ipcm::Buffer &&b) {
	                                                 return t.anon->send(to, 9, std::move(b));
                                                 }},
                                         SendWay{"Msg", Node::msg,
                                                 [](CxxBuffer &t, uint8_t to, ipcm::Buffer &&b) {
	                                                 return t.msg->write(to, 9, std::move(b));
                                                 }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CxxBuffer, AnonPortOutsideTheRangeIsRefusedWithTheBufferBack)
{
	anon.emplace(std::move(*ipcm::AnonChannel::open(*port)));
	for (uint8_t to : {0, 1, 255}) {
		// The refused buffer stays in `r` and goes back at the end of each round, so no round
		// leaves one held.
		ipcm::SendResult r = anon->send(to, 0, take(4));
		EXPECT_EQ(r.error(), ipcm::errc::invalid_argument) << unsigned(to);
		EXPECT_TRUE(r.buffer()) << unsigned(to);
	}
	EXPECT_TRUE(sim.received(Node::anon).empty());
	EXPECT_TRUE(anon->send(254, 0, take(4)));
}

} // namespace
