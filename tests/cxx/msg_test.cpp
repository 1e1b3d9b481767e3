// SPDX-License-Identifier: MIT
//
// MsgChannel: read() and its owned Received, read_for() and its timeout,
// the piecewise Reader and the C accessor ipcm_msg_read_info() beneath it,
// fd() for an event loop, the reads that never wait (try_read, try_next)
// and an empty queue on a non-blocking descriptor, and the channel's writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cxx_util.hpp"

namespace
{

using cxxtest::releases_of;
using cxxtest::text;
using ipcmsim::Node;
using namespace std::chrono_literals;

class CxxMsg : public testing::Test
{
protected:
	// If opening fails here, the fatal assertion keeps the test body from running with an empty
	// `msg`.
	void SetUp() override
	{
		port.emplace(std::move(*ipcm::Port::open()));
		ipcm::Result<ipcm::MsgChannel> ch = ipcm::MsgChannel::open(*port);
		ASSERT_TRUE(ch) << ch.error().message();
		msg.emplace(std::move(*ch));
	}
	void TearDown() override
	{
		msg.reset();
		port.reset();
		cxxtest::expect_pool_clean(sim);
	}
	// Sends a payload as the companion core and returns its pool position, by which the tests
	// later count the releases.
	uint32_t queue(uint8_t to, uint8_t id, const std::string &payload)
	{
		int pos = sim.send_buffer(Node::msg, to, id, payload.data(),
		                          static_cast<uint32_t>(payload.size()));
		EXPECT_GE(pos, 0);
		return static_cast<uint32_t>(pos);
	}

	ipcmsim::Simulator sim;
	std::optional<ipcm::Port> port;
	std::optional<ipcm::MsgChannel> msg;
};

TEST_F(CxxMsg, ReceivedOwnsItsBufferReadOrNot)
{
	const uint32_t read_pos = queue(1, 3, "payload");
	const uint32_t unread_pos = queue(1, 4, "never looked at");
	{
		ipcm::Result<ipcm::Received> r = msg->read();
		ASSERT_TRUE(r) << r.error().message();
		EXPECT_EQ(r->port(), 1);
		EXPECT_EQ(r->id(), 3);
		EXPECT_EQ(r->kind(), ipcm::Kind::buffer);
		EXPECT_EQ(text(r->payload()), "payload");
		EXPECT_EQ(static_cast<const void *>(r->payload().data()),
		          ipcm_pos_to_addr(read_pos));
		// The payload was invalidated before it was handed out.
		bool invalidated = false;
		// Both values have to match: the position of this message and its length, 7 for "payload".
		for (const ipcmsim::Request &q : sim.requests(0x40084923u))
			invalidated = invalidated || (q.arg == read_pos && q.arg2 == 7);
		EXPECT_TRUE(invalidated);
		EXPECT_EQ(releases_of(sim, read_pos), 0);
	}
	EXPECT_EQ(releases_of(sim, read_pos), 1);

	// Dropped unread, after a move: still exactly once.
	{
		ipcm::Result<ipcm::Received> r = msg->read();
		ASSERT_TRUE(r);
		// The move leaves `r` without payload or buffer, so its reset() must not release anything;
		// the release comes when `moved` leaves the block.
		ipcm::Received moved = std::move(*r);
		EXPECT_TRUE(r->payload().empty());
		r->reset();
		EXPECT_EQ(releases_of(sim, unread_pos), 0);
	}
	EXPECT_EQ(releases_of(sim, unread_pos), 1);
}

TEST_F(CxxMsg, ParameterMessageHoldsNoBuffer)
{
	sim.send_param(Node::msg, 2, 5, 0xfffffff0u);
	// A parameter message has no position to look up, so the total number of releases is compared
	// before and after.
	const size_t before = sim.requests(0x4921u).size();
	{
		ipcm::Result<ipcm::Received> r = msg->read();
		ASSERT_TRUE(r);
		EXPECT_EQ(r->kind(), ipcm::Kind::param);
		EXPECT_EQ(r->param(), 0xfffffff0u);
		EXPECT_TRUE(r->payload().empty());
	}
	EXPECT_EQ(sim.requests(0x4921u).size(), before);
}

TEST_F(CxxMsg, ReadForTimesOutDistinctly)
{
	auto start = std::chrono::steady_clock::now();
	ipcm::Result<ipcm::Received> r = msg->read_for(50ms);
	ASSERT_FALSE(r);
	EXPECT_EQ(r.error(), ipcm::errc::timed_out);
	EXPECT_EQ(r.error(), std::errc::timed_out);
	// The five milliseconds of slack allow for rounding between the timeout and the clock.
	EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
	// With no time to wait, an empty queue still reports a timeout rather than would_block, which
	// is what try_read() gives.
	EXPECT_EQ(msg->read_for(0ms).error(), ipcm::errc::timed_out);
}

TEST_F(CxxMsg, ReadForTakesWhatWaits)
{
	sim.send_param(Node::msg, 1, 1, 77);
	ipcm::Result<ipcm::Received> r = msg->read_for(3000ms);
	ASSERT_TRUE(r) << r.error().message();
	EXPECT_EQ(r->param(), 77u);
}

TEST_F(CxxMsg, ReadErrorsCarryTheirCodes)
{
	// Set before anything is sent, so the first read meets the fault. The parameter survives it
	// and comes with the second read; the three raw bytes are too few for a descriptor and give
	// short_transfer on the third.
	sim.fail_next_read(Node::msg);
	sim.send_param(Node::msg, 1, 1, 1);
	sim.send_raw(Node::msg, "abc", 3);
	EXPECT_EQ(msg->read_for(3000ms).error(), ipcm::errc::refused);
	// What waited behind the fault still arrives.
	ipcm::Result<ipcm::Received> r = msg->read_for(3000ms);
	ASSERT_TRUE(r) << r.error().message();
	EXPECT_EQ(r->param(), 1u);
	EXPECT_EQ(msg->read_for(3000ms).error(), ipcm::errc::short_transfer);

	msg->close();
	EXPECT_EQ(msg->fd(), -1);
	EXPECT_EQ(msg->read().error(), ipcm::errc::not_open);
	EXPECT_EQ(msg->read_for(10ms).error(), ipcm::errc::not_open);
	EXPECT_EQ(msg->write_param(1, 0, 0).error(), ipcm::errc::not_open);
}

TEST_F(CxxMsg, FdIsReadableWhileADescriptorWaits)
{
	ASSERT_GE(msg->fd(), 0);
	struct pollfd p = {msg->fd(), POLLIN, 0};
	// `p` serves for all the polls, as poll() writes `revents` anew each time.
	EXPECT_EQ(poll(&p, 1, 0), 0);
	sim.send_param(Node::msg, 1, 1, 5);
	EXPECT_EQ(poll(&p, 1, 3000), 1);
	EXPECT_TRUE(p.revents & POLLIN);
	// Takes the one descriptor that waits, after which the poll must find nothing.
	EXPECT_TRUE(msg->read());
	EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(CxxMsg, ReaderTellsParametersFromPiecesOfTheSameLength)
{
	// The letters repeat every 26 bytes, which does not divide 128, so a piece from the wrong
	// offset shows: the second piece starts with 'y' (128 % 26 = 24), the first with 'a'.
	std::string big(300, '\0');
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<char>('a' + i % 26);
	const uint32_t big_pos = queue(1, 8, big);
	// All four bytes of this value are letters in ASCII, so by content as well as by length it
	// could pass for a payload such as "WXYZ".
	sim.send_param(Node::msg, 1, 9, 0x41424344u);
	const uint32_t four_pos = queue(1, 10, "WXYZ");
	ipcm::MsgChannel::Reader reader = msg->reader();

	struct Step {
		uint32_t len, remaining;
	};
	// 300 bytes read at most 128 at a time: 128 leaves 172, another 128 leaves 44, and the last 44
	// leave nothing.
	const Step steps[] = {{128, 172}, {128, 44}, {44, 0}};
	uint32_t at = 0;
	for (const Step &s : steps) {
		ipcm::Result<ipcm::Piece> p = reader.next(128);
		ASSERT_TRUE(p) << p.error().message();
		EXPECT_EQ(p->kind(), ipcm::Kind::buffer);
		EXPECT_EQ(p->port(), 1);
		EXPECT_EQ(p->id(), 8);
		EXPECT_EQ(p->remaining(), s.remaining);
		EXPECT_EQ(text(p->payload()), big.substr(at, s.len));
		// Pieces are views into the one pool buffer, each starting where the previous one ended.
		EXPECT_EQ(static_cast<const void *>(p->payload().data()),
		          ipcm_pos_to_addr(big_pos + at));
		at += s.len;
	}

	// Both results are 4 bytes long: the kind tells them apart.
	ipcm::Result<ipcm::Piece> param = reader.next(128);
	ASSERT_TRUE(param);
	EXPECT_EQ(param->kind(), ipcm::Kind::param);
	EXPECT_EQ(param->id(), 9);
	EXPECT_EQ(param->param(), 0x41424344u);
	EXPECT_TRUE(param->payload().empty());
	// Reading a parameter does not make the reader give up the last payload's buffer; the next
	// payload message does, as the check after "WXYZ" shows.
	EXPECT_EQ(releases_of(sim, big_pos), 0);

	ipcm::Result<ipcm::Piece> four = reader.next(128);
	ASSERT_TRUE(four);
	EXPECT_EQ(four->kind(), ipcm::Kind::buffer);
	EXPECT_EQ(four->id(), 10);
	EXPECT_EQ(text(four->payload()), "WXYZ");
	// The reader returned the earlier buffer itself.
	EXPECT_EQ(releases_of(sim, big_pos), 1);
	// The buffer of the latest payload is still held for the reader. It has to be back by the time
	// TearDown checks the pool.
	EXPECT_EQ(releases_of(sim, four_pos), 0);
}

TEST_F(CxxMsg, ReaderWaitsOnlyForANewDescriptor)
{
	ipcm::MsgChannel::Reader reader = msg->reader();
	EXPECT_EQ(reader.next_for(20ms).error(), ipcm::errc::timed_out);
	queue(1, 0, std::string(10, 'x'));
	// Takes 6 of the 10 bytes, which leaves 4.
	ipcm::Result<ipcm::Piece> first = reader.next_for(3000ms, 6);
	ASSERT_TRUE(first) << first.error().message();
	EXPECT_EQ(first->remaining(), 4u);
	// The rest is with the reader: no wait, even with none allowed.
	ipcm::Result<ipcm::Piece> rest = reader.next_for(0ms, 6);
	ASSERT_TRUE(rest) << rest.error().message();
	EXPECT_EQ(rest->payload().size(), 4u);
	// With the payload used up, the reader needs a new descriptor again, and a wait of zero times
	// out.
	EXPECT_EQ(reader.next_for(0ms, 6).error(), ipcm::errc::timed_out);
}

TEST_F(CxxMsg, ReadInfoDescribesWhatTheReaderHandedOut)
{
	MsgReadInfo info;
	// The pattern shows whether the call wrote to the struct: after -ENODATA the port is still
	// 0xa5.
	std::memset(&info, 0xa5, sizeof(info));
	EXPECT_EQ(ipcm_msg_read_info(&info), -ENODATA);
	EXPECT_EQ(info.port_id, 0xa5);
	EXPECT_EQ(ipcm_msg_read_info(nullptr), -EFAULT);

	queue(7, 33, std::string(100, 'p'));
	sim.send_param(Node::msg, 8, 34, 4);
	uintptr_t slot = 0;
	// 60 of the 100 bytes are handed out and 40 remain; the next read returns those 40 although it
	// allows 60.
	ASSERT_EQ(ipcm_msg_read_data(&slot, 60), 60);
	ASSERT_EQ(ipcm_msg_read_info(&info), 0);
	EXPECT_EQ(info.port_id, 7);
	EXPECT_EQ(info.msg_id, 33);
	EXPECT_EQ(info.func_type, 0);
	EXPECT_EQ(info.remain_len, 40u);
	ASSERT_EQ(ipcm_msg_read_data(&slot, 60), 40);
	ASSERT_EQ(ipcm_msg_read_info(&info), 0);
	EXPECT_EQ(info.remain_len, 0u);
	// A parameter also reads as 4 bytes, but `slot` then holds the value itself and not an
	// address. The description's func_type tells the two apart: 0 for a payload, 1 for a
	// parameter.
	ASSERT_EQ(ipcm_msg_read_data(&slot, 60), 4);
	EXPECT_EQ(slot, 4u);
	ASSERT_EQ(ipcm_msg_read_info(&info), 0);
	EXPECT_EQ(info.port_id, 8);
	EXPECT_EQ(info.msg_id, 34);
	EXPECT_EQ(info.func_type, 1);
	EXPECT_EQ(info.remain_len, 0u);

	// A failed read leaves the description as it was.
	sim.fail_next_read(Node::msg);
	sim.send_param(Node::msg, 1, 1, 1);
	EXPECT_LT(ipcm_msg_read_data(&slot, 60), 0);
	ASSERT_EQ(ipcm_msg_read_info(&info), 0);
	// Port 8 is from the last read that succeeded; the message behind the failed one was for port
	// 1.
	EXPECT_EQ(info.port_id, 8);

	// A new set-up has handed out nothing.
	msg->close();
	// Opening works again on the same port once the old channel is closed.
	msg.emplace(std::move(*ipcm::MsgChannel::open(*port)));
	EXPECT_EQ(ipcm_msg_read_info(&info), -ENODATA);
}

TEST_F(CxxMsg, WritesReachTheCompanionCore)
{
	ASSERT_TRUE(msg->write_param(1, 130, 0xabcdef01u));
	MsgData m;
	std::memset(&m, 0, sizeof(m));
	m.port_id = 4;
	m.msg_id = 5;
	m.func_type = 1;
	m.param = 6;
	ASSERT_TRUE(msg->write(m));
	std::vector<ipcmsim::Descriptor> got = sim.received(Node::msg);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].port(), 1);
	// write_param() keeps the low seven bits of the id, so 130 arrives as 2.
	EXPECT_EQ(got[0].msg_id(), 130 & 0x7f);
	EXPECT_TRUE(got[0].is_param());
	EXPECT_EQ(got[0].word(), 0xabcdef01u);
	EXPECT_EQ(std::memcmp(got[1].bytes, &m, sizeof(m)), 0);

	sim.fail_write(Node::msg);
	EXPECT_EQ(msg->write_param(1, 0, 0).error(), ipcm::errc::refused);
}

// ---- Reads that must not wait.

void set_nonblocking(int fd, bool on)
{
	// The present flags are read first, so that setting or clearing O_NONBLOCK leaves the others
	// as they are.
	const int flags = fcntl(fd, F_GETFL);
	ASSERT_GE(flags, 0);
	ASSERT_EQ(fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
}

// The errors of an empty queue: "nothing queued", which is the std::errc of
// EAGAIN under both its names, and not a refusal.
void expect_would_block(std::error_code e)
{
	EXPECT_EQ(e, ipcm::errc::would_block) << e.message();
	EXPECT_EQ(e, std::errc::resource_unavailable_try_again);
	EXPECT_EQ(e, std::errc::operation_would_block);
	EXPECT_NE(e, ipcm::errc::refused);
	EXPECT_EQ(e.message(), "nothing queued");
}

TEST_F(CxxMsg, EmptyQueueOnANonBlockingDescriptorWouldBlockAndLogsNoError)
{
	set_nonblocking(msg->fd(), true);
	ipcmtest::LogCapture log;
	// The capture covers just the two reads of an empty queue and ends before the assertions, so
	// an error line found in it belongs to one of them.
	log.start();
	ipcm::Result<ipcm::Received> whole = msg->read();
	ipcm::Result<ipcm::Piece> piece = msg->reader().next();
	const std::string out = log.stop();
	ASSERT_FALSE(whole);
	ASSERT_FALSE(piece);
	expect_would_block(whole.error());
	expect_would_block(piece.error());
	EXPECT_EQ(out.find("<err>"), std::string::npos) << out;

	// What arrives later reads as on a blocking descriptor.
	sim.send_param(Node::msg, 1, 2, 42);
	// read_for() still waits for a message to arrive, even though the descriptor is non-blocking.
	ipcm::Result<ipcm::Received> r = msg->read_for(3000ms);
	ASSERT_TRUE(r) << r.error().message();
	EXPECT_EQ(r->param(), 42u);
}

// try_read() and try_next() never wait, whatever the descriptor's flags, and
// drain what waits after one readiness event.
class CxxMsgTry : public CxxMsg, public testing::WithParamInterface<bool>
{
};

TEST_P(CxxMsgTry, TryReadDrainsWhatWaitsInOrderThenWouldBlock)
{
	set_nonblocking(msg->fd(), GetParam());
	// In the blocking run a plain read() would wait here for a message that has not been sent;
	// try_read() has to return at once.
	expect_would_block(msg->try_read().error());

	sim.send_param(Node::msg, 1, 1, 10);
	const uint32_t pos = queue(1, 2, "two");
	sim.send_param(Node::msg, 1, 3, 30);
	// The prefix carries the kind into the comparison, so the parameter 10 ("p10") cannot pass for
	// a payload with the text "10" ("b10").
	const std::string expected[] = {"p10", "btwo", "p30"};
	for (const std::string &want : expected) {
		ipcm::Result<ipcm::Received> r = msg->try_read();
		ASSERT_TRUE(r) << want << ": " << r.error().message();
		EXPECT_EQ(r->is_param() ? "p" + std::to_string(r->param())
		                        : "b" + text(r->payload()),
		          want);
	}
	expect_would_block(msg->try_read().error());
	// The Received of each round is destroyed at the end of that round, so the buffer of "two" is
	// already back.
	EXPECT_EQ(releases_of(sim, pos), 1);
}

TEST_P(CxxMsgTry, TryNextHandsOutTheRestOfAPayloadThenWouldBlock)
{
	set_nonblocking(msg->fd(), GetParam());
	ipcm::MsgChannel::Reader reader = msg->reader();
	expect_would_block(reader.try_next().error());

	queue(1, 4, "abcdefgh");
	// Eight bytes in pieces of at most three: 3, 3 and 2.
	const std::string pieces[] = {"abc", "def", "gh"};
	for (const std::string &want : pieces) {
		ipcm::Result<ipcm::Piece> p = reader.try_next(3);
		ASSERT_TRUE(p) << want << ": " << p.error().message();
		EXPECT_EQ(text(p->payload()), want);
	}
	// The end of the payload shows as would_block, the same as an empty queue, and not as an empty
	// piece.
	expect_would_block(reader.try_next(3).error());
}

INSTANTIATE_TEST_SUITE_P(Flags, CxxMsgTry, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
	                         return i.param ? "NonBlocking" : "Blocking";
                         });

TEST_F(CxxMsg, TryReadsOfAClosedChannelAreNotOpen)
{
	// Made while the channel is open: a reader that outlives close() must report not_open, just as
	// the channel itself does.
	ipcm::MsgChannel::Reader reader = msg->reader();
	msg->close();
	EXPECT_EQ(msg->try_read().error(), ipcm::errc::not_open);
	EXPECT_EQ(reader.try_next().error(), ipcm::errc::not_open);
}

} // namespace
