// SPDX-License-Identifier: MIT
//
// The message channel against the simulated driver: whole-descriptor reads
// and writes, the piecewise payload reader and its states, buffer returns,
// and opening and closing the channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using ipcmtest::count_lines;
using ipcmtest::count_prefix;
using ipcmtest::count_requests;
using ipcmtest::LogCapture;
using ipcmtest::open_fds;
using ipcmtest::releases;

namespace
{

// Put in the slot before a read, so a call that fails can be seen to have left the caller's slot
// unwritten.
constexpr uintptr_t kSentinel = 0x5a5a5a5au;

// The meaning of slot depends on the message. For a buffer message it is the address of payload
// bytes inside the pool; for a parameter message it is the 32-bit value itself, and ret is 4.
struct Piece {
	int ret;
	uintptr_t slot;
};

// Starts from a fresh sentinel on each call, so a slot value left by an earlier read cannot make a
// later check pass.
Piece read_piece(uint32_t max)
{
	uintptr_t slot = kSentinel;
	int ret = ipcm_msg_read_data(&slot, max);
	return {ret, slot};
}

// Gives the pool address as an integer, so it can be compared directly with what the reader puts
// in the slot.
uintptr_t addr(uint32_t pos)
{
	return reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(pos));
}

// The step of 13 is odd, so the bytes repeat only after 256 positions. A piece taken from the
// wrong offset therefore differs from the expected one: with seed 9, byte 0 is 9 while byte 128 is
// 9 ^ 128 = 137.
std::vector<uint8_t> pattern(uint32_t len, uint8_t seed)
{
	std::vector<uint8_t> v(len);
	for (uint32_t i = 0; i < len; ++i)
		v[i] = uint8_t(seed ^ (i * 13));
	return v;
}

// Counts the returns of one position over the simulator's whole record, so a buffer given back
// twice shows as 2.
int release_count(const ipcmsim::Simulator &sim, uint32_t pos)
{
	int n = 0;
	for (uint32_t p : releases(sim))
		n += p == pos;
	return n;
}

// Asks the simulator's accounts, not the library, whether the buffer is still out.
bool held(const ipcmsim::Simulator &sim, uint32_t pos)
{
	for (const auto &h : sim.accounts().held)
		if (h.pos == pos)
			return true;
	return false;
}

// A descriptor as the driver delivers it.
void descriptor_bytes(uint8_t out[8], uint8_t port, uint8_t msg_id, bool param, uint32_t word)
{
	// Byte 1 shares its bits: the low seven hold the message id and the top one marks a parameter
	// message. The word follows with its low byte first, so 0x12345678 is stored as 78 56 34 12.
	// For a buffer message the callers build that word as position | (length << 20).
	out[0] = port;
	out[1] = uint8_t((msg_id & 0x7f) | (param ? 0x80 : 0));
	out[2] = out[3] = 0;
	out[4] = uint8_t(word);
	out[5] = uint8_t(word >> 8);
	out[6] = uint8_t(word >> 16);
	out[7] = uint8_t(word >> 24);
}

// Port core up and the channel open.
class MsgChan : public ipcmtest::PortCoreTest
{
protected:
	// The port core has to be up before the channel opens. If the base set-up fails, the macro
	// returns from here and the channel is not tried.
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(PortCoreTest::SetUp());
		fd = ipcm_msg_init();
		ASSERT_GE(fd, 0);
	}
	// Closes in the reverse order of SetUp. Several tests have already closed the channel by now,
	// so this also requires that another uninit still returns 0.
	void TearDown() override
	{
		EXPECT_EQ(ipcm_msg_uninit(), 0);
		PortCoreTest::TearDown();
	}

	// Queues a buffer message from the simulator's side and returns its pool position, which tests
	// use to follow the buffer. The seed picks both the payload bytes and the message id, so
	// messages with different small seeds can be told apart.
	uint32_t send(uint32_t len, uint8_t seed = 1, std::vector<uint8_t> *payload = nullptr)
	{
		std::vector<uint8_t> p = pattern(len, seed);
		int pos = sim.send_buffer(Node::msg, 1, seed & 0x7f, p.data(), len);
		EXPECT_GE(pos, 0);
		if (payload)
			*payload = p;
		return uint32_t(pos);
	}

	// A running total for the test, so checks compare it with an earlier value or with the number
	// of buffer messages read so far.
	size_t invalidations() const { return sim.requests(IPCM_IOC_INVALIDATE).size(); }

	// The descriptor that ipcm_msg_init() returned; the non-blocking test changes its flags to
	// make an empty queue fail at once.
	int fd = -1;
};

// Follows one 300-byte payload P through the reader with a maximum of 128: pieces of 128, 128 and
// 44, then the parameter queued behind it. Q, held from before, goes back when P is taken, and P
// goes back only when the buffer message after it is taken.
TEST_F(MsgChan, WorkedExample)
{
	// Holding buffer Q from an earlier message.
	uint32_t q = send(10, 3);
	Piece first = read_piece(128);
	ASSERT_EQ(first.ret, 10);
	EXPECT_EQ(first.slot, addr(q));
	EXPECT_TRUE(held(sim, q));

	std::vector<uint8_t> payload;
	uint32_t p = send(300, 9, &payload);
	const uint32_t v = 0xabcd1234u;
	sim.send_param(Node::msg, 1, 2, v); // queued behind P: read only by call 4

	// The state lines counted further down are debug lines, which are hidden below level 4.
	ipcm_set_log_level(4);
	LogCapture cap;
	cap.start();

	Piece c1 = read_piece(128);
	EXPECT_EQ(c1.ret, 128);
	EXPECT_EQ(c1.slot, addr(p));
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{q});
	EXPECT_FALSE(held(sim, q));
	auto inv = sim.requests(IPCM_IOC_INVALIDATE);
	ASSERT_FALSE(inv.empty());
	EXPECT_EQ(inv.back().arg, p);
	EXPECT_EQ(inv.back().arg2, 300u);
	// The first piece invalidates all 300 bytes in one request. The count is kept to show that the
	// second and third pieces add no request.
	const size_t inv_after_first = inv.size();

	Piece c2 = read_piece(128);
	EXPECT_EQ(c2.ret, 128);
	EXPECT_EQ(c2.slot, addr(p) + 128);
	Piece c3 = read_piece(128);
	EXPECT_EQ(c3.ret, 44);
	EXPECT_EQ(c3.slot, addr(p) + 256);
	EXPECT_EQ(invalidations(), inv_after_first); // the later pieces need none
	EXPECT_TRUE(held(sim, p));

	// All three pieces are the payload, read in place.
	EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(c1.slot), payload.data(), 128), 0);
	EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(c2.slot), payload.data() + 128, 128),
	          0);
	EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(c3.slot), payload.data() + 256, 44),
	          0);

	// With P used up, this call goes to the driver again. The parameter brings no buffer of its
	// own, so it does not push P out: P stays held and Q is still the only release.
	Piece c4 = read_piece(128);
	EXPECT_EQ(c4.ret, 4);
	EXPECT_EQ(c4.slot, uintptr_t(v));
	EXPECT_TRUE(held(sim, p));
	EXPECT_EQ(releases(sim).size(), 1u);
	std::string out = cap.stop();

	const char *fn = "ipcm_msg_read_data";
	// The expected lines match the state that the previous call left: 300 - 128 = 172 bytes, then
	// 172 - 128 = 44. A payload finished by its first piece leaves the position past its end (q +
	// 10), while the last of several pieces leaves it at that piece's start (p + 256).
	EXPECT_EQ(
	    count_lines(out, "debug", fn, "remain_len(0) cur_pos(" + std::to_string(q + 10) + ")"),
	    1)
	    << out;
	EXPECT_EQ(count_lines(out, "debug", fn,
	                      "remain_len(172) cur_pos(" + std::to_string(p + 128) + ")"),
	          1)
	    << out;
	EXPECT_EQ(count_lines(out, "debug", fn,
	                      "remain_len(44) cur_pos(" + std::to_string(p + 256) + ")"),
	          1)
	    << out;
	EXPECT_EQ(
	    count_lines(out, "debug", fn, "remain_len(0) cur_pos(" + std::to_string(p + 256) + ")"),
	    1)
	    << out;
	EXPECT_EQ(count_lines(out, "debug", "ipcm_release_buff_by_pos",
	                      "release buff pos(" + std::to_string(q) + ")"),
	          1)
	    << out;

	// The next buffer message returns P before its own payload goes out.
	uint32_t r = send(20, 4);
	Piece c5 = read_piece(128);
	EXPECT_EQ(c5.ret, 20);
	EXPECT_EQ(c5.slot, addr(r));
	EXPECT_EQ(releases(sim), (std::vector<uint32_t>{q, p}));
}

// One payload length and one maximum, with the return values expected from successive reads. The
// values must add up to len, which the test checks.
struct SplitCase {
	const char *name;
	uint32_t len;
	uint32_t max;
	std::vector<int> pieces;
};

class MsgSplit : public MsgChan, public ::testing::WithParamInterface<SplitCase>
{
};

// Reads the payload piece by piece while off tracks where the next one must start, and compares
// the bytes in place. The parameter queued behind must come out straight after the last listed
// piece, which shows that no extra empty read separates the two messages.
TEST_P(MsgSplit, PayloadComesOutInPiecesNoLongerThanTheMaximum)
{
	const SplitCase &c = GetParam();
	std::vector<uint8_t> payload;
	uint32_t pos = send(c.len, 7, &payload);
	sim.send_param(Node::msg, 1, 1, 0x600du); // shows when the payload is over

	uint32_t off = 0;
	for (size_t i = 0; i < c.pieces.size(); ++i) {
		Piece pc = read_piece(c.max);
		// Fatal on purpose: a negative result added to off as an unsigned number would spoil the
		// later offsets.
		ASSERT_EQ(pc.ret, c.pieces[i]) << "piece " << i;
		EXPECT_EQ(pc.slot, addr(pos) + off) << "piece " << i;
		if (pc.ret > 0) {
			EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(pc.slot),
			                      payload.data() + off, size_t(pc.ret)),
			          0);
		}
		off += uint32_t(pc.ret);
	}
	EXPECT_EQ(off, c.len);

	// However many pieces were read, there is a single invalidation and it covers the full length,
	// even when that length is 0.
	auto inv = sim.requests(IPCM_IOC_INVALIDATE);
	ASSERT_EQ(inv.size(), 1u);
	EXPECT_EQ(inv[0].arg, pos);
	EXPECT_EQ(inv[0].arg2, c.len);

	Piece next = read_piece(c.max);
	EXPECT_EQ(next.ret, 4);
	EXPECT_EQ(next.slot, uintptr_t(0x600d));
	EXPECT_TRUE(held(sim, pos));
	EXPECT_TRUE(releases(sim).empty());
}

// The length field has 12 bits, so 4095 is the longest payload. The maxima 0x80000000 and
// UINT32_MAX would be negative as an int, and must still act as large limits. An empty payload is
// finished by one read that returns 0, even with a maximum of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgSplit,
    ::testing::Values(SplitCase{"ExactlyTheMax", 128, 128, {128}},
                      SplitCase{"OneAboveTheMax", 129, 128, {128, 1}},
                      SplitCase{"SeveralPieces", 200, 64, {64, 64, 64, 8}},
                      SplitCase{"OneByteMax", 3, 1, {1, 1, 1}},
                      SplitCase{"Max4095", 300, 4095, {300}},
                      SplitCase{"LongestPayloadMax4095", 4095, 4095, {4095}},
                      SplitCase{"LongestPayloadMax4094", 4095, 4094, {4094, 1}},
                      SplitCase{"LongestPayloadMaxUint32", 4095, UINT32_MAX, {4095}},
                      SplitCase{"MaxAboveInt", 1000, 0x80000000u, {1000}},
                      SplitCase{"EmptyPayload", 0, 128, {0}},
                      SplitCase{"EmptyPayloadMax0", 0, 0, {0}}),
    [](const ::testing::TestParamInfo<SplitCase> &i) { return i.param.name; });

// A return of 0 has two meanings: an empty payload that is finished, or, as here, a maximum of 0
// with bytes still waiting. In the second case the reader must not move on to the parameter
// behind. The 100 bytes come out as 64 and 36 with reads of 0 in between.
TEST_F(MsgChan, MaxZeroKeepsAPayloadPending)
{
	uint32_t p = send(100, 5);
	sim.send_param(Node::msg, 1, 1, 0xfeedu);

	// Taken by a call with maximum 0: pending whole, buffer taken over.
	Piece a = read_piece(0);
	EXPECT_EQ(a.ret, 0);
	EXPECT_EQ(a.slot, addr(p));
	ASSERT_EQ(invalidations(), 1u);
	EXPECT_EQ(sim.requests(IPCM_IOC_INVALIDATE)[0].arg2, 100u);

	for (int i = 0; i < 3; ++i) {
		Piece b = read_piece(0);
		EXPECT_EQ(b.ret, 0);
		EXPECT_EQ(b.slot, addr(p));
	}
	Piece c = read_piece(64);
	EXPECT_EQ(c.ret, 64);
	EXPECT_EQ(c.slot, addr(p));
	// In the middle of a payload, a maximum of 0 reports where the next piece starts without
	// advancing, so the following read returns the same address.
	Piece d = read_piece(0);
	EXPECT_EQ(d.ret, 0);
	EXPECT_EQ(d.slot, addr(p) + 64);
	Piece e = read_piece(64);
	EXPECT_EQ(e.ret, 36);
	EXPECT_EQ(e.slot, addr(p) + 64);
	EXPECT_EQ(invalidations(), 1u);

	// A parameter message gives 4 whatever the maximum.
	Piece f = read_piece(0);
	EXPECT_EQ(f.ret, 4);
	EXPECT_EQ(f.slot, uintptr_t(0xfeed));
}

TEST_F(MsgChan, ParameterWhileHoldingKeepsTheBuffer)
{
	uint32_t b = send(50, 2);
	ASSERT_EQ(read_piece(128).ret, 50);

	// All 32 bits reach the slot; the top 12 do not become a length.
	const uint32_t v = 0xfff12345u;
	// Read as a buffer word, this value would mean length 0xfff (4095) at position 0x12345. The
	// reader has to look at the message type before it splits the word.
	sim.send_param(Node::msg, 1, 9, v);
	Piece pm = read_piece(16);
	EXPECT_EQ(pm.ret, 4);
	EXPECT_EQ(pm.slot, uintptr_t(v));
	EXPECT_TRUE(held(sim, b));
	EXPECT_TRUE(releases(sim).empty());

	uint32_t c = send(10, 3);
	Piece pc = read_piece(16);
	EXPECT_EQ(pc.ret, 10);
	EXPECT_EQ(pc.slot, addr(c));
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{b});
	EXPECT_TRUE(held(sim, c));
}

// A parameter of 0 is still a message and returns 4, so callers can tell it from an empty payload
// by the return value. Closing afterwards releases nothing, because no buffer was ever taken.
TEST_F(MsgChan, ParameterFromIdleHoldsNothing)
{
	sim.send_param(Node::msg, 1, 9, 0);
	Piece pm = read_piece(0);
	EXPECT_EQ(pm.ret, 4);
	EXPECT_EQ(pm.slot, uintptr_t(0));
	ASSERT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_TRUE(releases(sim).empty());
}

// A message with no bytes still occupies a pool buffer. It must replace the held one and be
// returned in its turn, here by uninit, or the pool would lose a buffer.
TEST_F(MsgChan, EmptyPayloadBecomesTheHeldBuffer)
{
	uint32_t a = send(30, 1);
	ASSERT_EQ(read_piece(64).ret, 30);
	uint32_t z = send(0, 2);
	Piece pz = read_piece(64);
	EXPECT_EQ(pz.ret, 0);
	EXPECT_EQ(pz.slot, addr(z));
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{a});
	auto inv = sim.requests(IPCM_IOC_INVALIDATE);
	ASSERT_EQ(inv.size(), 2u);
	EXPECT_EQ(inv[1].arg, z);
	EXPECT_EQ(inv[1].arg2, 0u);
	ASSERT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_EQ(releases(sim), (std::vector<uint32_t>{a, z}));
}

// A failing driver read, from idle and from holding.
class MsgFailedRead : public MsgChan, public ::testing::WithParamInterface<bool>
{
};

// The driver read has to succeed before the reader changes anything. Releasing the held buffer
// first would take away memory that the caller may still be using, with no new payload to replace
// it.
TEST_P(MsgFailedRead, LeavesEverythingAsItWas)
{
	const bool holding = GetParam();
	uint32_t b = 0;
	if (holding) {
		b = send(40, 6);
		ASSERT_EQ(read_piece(64).ret, 40);
	}
	const size_t inv_before = invalidations();

	sim.fail_next_read(Node::msg, EIO);
	LogCapture cap;
	cap.start();
	Piece f = read_piece(64);
	std::string out = cap.stop();
	EXPECT_EQ(f.ret, -1);
	EXPECT_EQ(f.slot, kSentinel);
	EXPECT_EQ(out, ""); // no line for it
	EXPECT_TRUE(releases(sim).empty());
	EXPECT_EQ(invalidations(), inv_before);
	if (holding) {
		EXPECT_TRUE(held(sim, b));
	}

	// The same call made again asks the driver again.
	uint32_t c = send(8, 7);
	Piece g = read_piece(64);
	EXPECT_EQ(g.ret, 8);
	EXPECT_EQ(g.slot, addr(c));
	if (holding) {
		EXPECT_EQ(releases(sim), std::vector<uint32_t>{b});
	} else {
		EXPECT_TRUE(releases(sim).empty());
	}
}

INSTANTIATE_TEST_SUITE_P(States, MsgFailedRead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
	                         return i.param ? "Holding" : "Idle";
                         });

// An empty queue on a descriptor made non-blocking: both reads give the
// read's -1 with errno EAGAIN, log nothing, and leave the reader (and the
// buffer it holds) as it was.
struct EmptyRead {
	const char *name;
	// A plain function pointer, to which lambdas without captures convert, lets one test body run
	// both ways of reading.
	int (*read)();
};

class MsgEmptyNonBlocking : public MsgChan, public ::testing::WithParamInterface<EmptyRead>
{
};

TEST_P(MsgEmptyNonBlocking, FailsWithEagainAndLogsNothing)
{
	const uint32_t b = send(40, 6);
	ASSERT_EQ(read_piece(64).ret, 40);
	// The only message has been read already, so the queue is empty. Without O_NONBLOCK the next
	// read would wait instead of failing.
	ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);

	LogCapture cap;
	cap.start();
	// Cleared first so that an old EAGAIN cannot satisfy the check, and copied right after the
	// call because stopping the capture may change it.
	errno = 0;
	const int ret = GetParam().read();
	const int err = errno;
	const std::string out = cap.stop();
	EXPECT_EQ(ret, -1);
	EXPECT_EQ(err, EAGAIN);
	EXPECT_EQ(out, "");
	EXPECT_TRUE(held(sim, b));
	EXPECT_TRUE(releases(sim).empty());

	// A descriptor that arrives later is read as usual.
	const uint32_t c = send(8, 7);
	Piece g = read_piece(64);
	EXPECT_EQ(g.ret, 8);
	EXPECT_EQ(g.slot, addr(c));
}

INSTANTIATE_TEST_SUITE_P(Reads, MsgEmptyNonBlocking,
                         ::testing::Values(EmptyRead{"ReadMsg",
                                                     [] {
	                                                     MsgData m;
	                                                     return ipcm_msg_read_msg(&m);
                                                     }},
                                           EmptyRead{"ReadData",
                                                     [] {
	                                                     uintptr_t slot = 0;
	                                                     return ipcm_msg_read_data(&slot, 64);
                                                     }}),
                         [](const ::testing::TestParamInfo<EmptyRead> &i) { return i.param.name; });

TEST_F(MsgChan, PayloadOutsideThePoolIsRefused)
{
	uint32_t b = send(40, 6);
	ASSERT_EQ(read_piece(64).ret, 40);

	const ipcmsim::Config &cfg = sim.config();
	// Positions count from pos_offset into the pool, so this is the first position past the end.
	// With a length of 256, bad + len comes to limit + 1.
	const uint32_t limit = cfg.pool_size - cfg.pos_offset;
	const uint32_t len = 256;
	const uint32_t bad = limit - len + 1; // last byte one past the pool
	uint8_t bytes[8];
	descriptor_bytes(bytes, 1, 3, false, bad | (len << 20));
	sim.send_descriptor(Node::msg, bytes);

	LogCapture cap;
	cap.start();
	Piece r = read_piece(64);
	std::string out = cap.stop();
	// -22 is -EINVAL. The refused buffer is returned at once, ahead of B, because its address
	// never reaches the caller. B stays with the reader, and the one invalidation counted is B's
	// own.
	EXPECT_EQ(r.ret, -22);
	EXPECT_EQ(r.slot, kSentinel);
	EXPECT_EQ(count_prefix(out, "<err>[ipcm_msg_read_data:"), 1) << out;
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{bad});
	EXPECT_TRUE(held(sim, b));
	EXPECT_EQ(invalidations(), 1u);

	// Still holding B: the next buffer message returns it.
	uint32_t c = send(12, 8);
	Piece pc = read_piece(64);
	EXPECT_EQ(pc.ret, 12);
	EXPECT_EQ(pc.slot, addr(c));
	EXPECT_EQ(releases(sim), (std::vector<uint32_t>{bad, b}));
}

// The other side of the limit: here pos + len equals the end of the pool exactly, which is
// allowed. The descriptor is built by hand because the test needs to choose the position.
TEST_F(MsgChan, PayloadEndingAtThePoolsEndIsHandedOut)
{
	const ipcmsim::Config &cfg = sim.config();
	const uint32_t len = 256;
	const uint32_t pos = cfg.pool_size - cfg.pos_offset - len;
	uint8_t bytes[8];
	descriptor_bytes(bytes, 1, 3, false, pos | (len << 20));
	sim.send_descriptor(Node::msg, bytes);
	Piece r = read_piece(4095);
	EXPECT_EQ(r.ret, int(len));
	EXPECT_EQ(r.slot, addr(pos));
}

// The two numbers set the reader's state at closing: 60 bytes with a maximum of 128 are read out
// and merely held, while 300 leave 172 bytes pending.
struct UninitCase {
	const char *name;
	uint32_t len;
	uint32_t max;
};

class MsgUninitReturns : public MsgChan, public ::testing::WithParamInterface<UninitCase>
{
};

// Whether or not bytes are pending, uninit returns the buffer exactly once, closes the node and
// forgets the payload.
TEST_P(MsgUninitReturns, HeldBufferGoesBackOnce)
{
	const UninitCase &c = GetParam();
	uint32_t p = send(c.len, 4);
	ASSERT_GE(read_piece(c.max).ret, 0);

	ipcm_set_log_level(4);
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "debug", "ipcm_release_buff_by_pos",
	                      "release buff pos(" + std::to_string(p) + ")"),
	          1)
	    << out;
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{p});
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_EQ(sim.open_count(Node::msg), 0);
	EXPECT_EQ(count_requests(sim, Node::msg, ipcmsim::Request::close), 1);

	// Closed: nothing of the returned payload is handed out any more.
	cap.start();
	Piece after = read_piece(128);
	out = cap.stop();
	// -9 is -EBADF. The log line names ipcm_msg_read_msg because the piecewise reader fetches its
	// descriptor through that function.
	EXPECT_EQ(after.ret, -9);
	EXPECT_EQ(after.slot, kSentinel);
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_read_msg", "msg channel not open."), 1) << out;

	// A second uninit (and the fixture's third) returns and closes nothing.
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_EQ(releases(sim).size(), 1u);
	EXPECT_EQ(count_requests(sim, Node::msg, ipcmsim::Request::close), 1);
	EXPECT_TRUE(sim.accounts().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(States, MsgUninitReturns,
                         ::testing::Values(UninitCase{"Holding", 60, 128},
                                           UninitCase{"InPayload", 300, 128}),
                         [](const ::testing::TestParamInfo<UninitCase> &i) {
	                         return i.param.name;
                         });

// The pending count must not survive a close. If the 172 bytes were still remembered after
// reopening, the first read would return 128 from a buffer already given back, instead of the
// parameter.
TEST_F(MsgChan, ReinitAfterPendingPayloadHandsOutNothingOfIt)
{
	uint32_t p = send(300, 4);
	ASSERT_EQ(read_piece(128).ret, 128); // 172 bytes still pending
	ASSERT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{p});

	ASSERT_GE(ipcm_msg_init(), 0);
	sim.send_param(Node::msg, 1, 1, 0x1111u);
	Piece r = read_piece(128);
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(r.slot, uintptr_t(0x1111));

	uint32_t q = send(16, 5);
	Piece pq = read_piece(128);
	EXPECT_EQ(pq.ret, 16);
	EXPECT_EQ(pq.slot, addr(q));
	EXPECT_EQ(release_count(sim, p), 1); // never returned twice
	EXPECT_TRUE(sim.accounts().violations.empty());
}

// Reading a whole descriptor bypasses the piecewise reader, so two buffers are out at once: B
// belongs to the reader and X to the caller. X must be returned by the caller, and doing so leaves
// B alone.
TEST_F(MsgChan, ReadMsgHandsOverTheDescriptorAndLeavesTheReaderAlone)
{
	uint32_t b = send(20, 1);
	ASSERT_EQ(read_piece(64).ret, 20);

	uint32_t x = send(33, 2);
	MsgData m;
	std::memset(&m, 0, sizeof(m));
	int ret = ipcm_msg_read_msg(&m);
	EXPECT_GE(ret, 0);
	EXPECT_EQ(m.func_type, 0);
	EXPECT_EQ(m.pos, x);
	EXPECT_EQ(m.len, 33u);
	EXPECT_EQ(m.port_id, 1);
	// Nothing returned, nothing invalidated on the caller's behalf.
	EXPECT_TRUE(releases(sim).empty());
	EXPECT_EQ(invalidations(), 1u);
	EXPECT_TRUE(held(sim, b));
	EXPECT_TRUE(held(sim, x));

	// The caller returns it through the channel's forms.
	void *data = ipcm_msg_get_msg_data(&m);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(data), addr(x));
	EXPECT_EQ(ipcm_msg_release_buff(data), 0);
	EXPECT_EQ(releases(sim), std::vector<uint32_t>{x});

	// The reader still holds B and returns it at the next buffer message.
	uint32_t c = send(5, 3);
	EXPECT_EQ(read_piece(64).ret, 5);
	EXPECT_EQ(releases(sim), (std::vector<uint32_t>{x, b}));
	(void)c;
}

TEST_F(MsgChan, WriteMsgSendsTheDescriptorAndPassesTheResultUp)
{
	MsgData m;
	std::memset(&m, 0, sizeof(m));
	m.port_id = 1;
	m.msg_id = 0x22;
	m.func_type = 1;
	m.reserved[1] = 0x77;
	m.param = 0x89abcdefu;
	int ret = ipcm_msg_write_msg(&m);
	ASSERT_TRUE(sim.wait_received(Node::msg, 1));
	auto got = sim.received(Node::msg);
	ASSERT_EQ(got.size(), 1u);
	// All 8 bytes are compared, including the reserved one set to 0x77, so the descriptor must go
	// out exactly as the caller filled it.
	EXPECT_EQ(std::memcmp(got[0].bytes, &m, 8), 0);

	// A start value that no real write returns, so the comparison fails if no write was recorded.
	// The loop keeps the result of the last write to the message node.
	int write_result = -12345;
	for (const ipcmsim::Request &r : sim.requests())
		if (r.node == Node::msg && r.kind == ipcmsim::Request::write)
			write_result = int(r.result);
	EXPECT_EQ(ret, write_result);

	sim.fail_write(Node::msg, -1, 1);
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_msg_write_msg(&m), -1);
	std::string out = cap.stop();
	EXPECT_EQ(out, "");
}

// The null check comes before any driver request; -14 is -EFAULT. The single line from
// ipcm_msg_read_msg belongs to the direct call, so ipcm_msg_read_data must refuse a null slot
// before it gets that far.
TEST_F(MsgChan, NullDescriptorsAreRefused)
{
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_msg_write_msg(nullptr), -14);
	EXPECT_EQ(ipcm_msg_read_msg(nullptr), -14);
	EXPECT_EQ(ipcm_msg_read_data(nullptr, 8), -14);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_read_data", "data is null."), 1) << out;
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_write_msg", "data is null."), 1) << out;
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_read_msg", "data is null."), 1) << out;
	EXPECT_EQ(count_requests(sim, Node::msg, ipcmsim::Request::write), 0);
	EXPECT_TRUE(sim.received(Node::msg).empty());
}

TEST_F(MsgChan, FormsForwardToThePortCore)
{
	static const char text[] = "forty-two";
	// The terminating zero is left out, so 9 bytes travel and the received payload equals the
	// text.
	const int len = int(sizeof(text) - 1);
	void *buf = ipcm_msg_get_buff(len);
	ASSERT_NE(buf, nullptr);
	std::memcpy(buf, text, len);
	MsgData m;
	std::memset(&m, 0, sizeof(m));
	m.port_id = 1;
	ASSERT_EQ(ipcm_msg_data_packed(buf, len, &m), 0);
	EXPECT_EQ(ipcm_msg_get_msg_data(&m), buf);
	EXPECT_GE(ipcm_msg_write_msg(&m), 0);
	ASSERT_TRUE(sim.wait_received(Node::msg, 1));
	auto got = sim.received(Node::msg);
	// The test never asks for a flush on this buffer, so packing or writing has to do it before
	// the peer reads the data.
	EXPECT_TRUE(got[0].flushed);
	EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), text);

	// A null buffer is -14 (-EFAULT) when packing but -22 (-EINVAL) for release, invalidate and
	// flush. Callers may depend on the difference.
	EXPECT_EQ(ipcm_msg_data_packed(nullptr, 1, &m), -14);
	EXPECT_EQ(ipcm_msg_release_buff(nullptr), -22);
	EXPECT_EQ(ipcm_msg_inv_data(nullptr, 1), -22);
	EXPECT_EQ(ipcm_msg_flush_data(nullptr, 1), -22);
	EXPECT_EQ(ipcm_msg_get_msg_data(nullptr), nullptr);

	void *b2 = ipcm_msg_get_buff(64);
	ASSERT_NE(b2, nullptr);
	EXPECT_EQ(ipcm_msg_inv_data(b2, 64), 0);
	EXPECT_EQ(ipcm_msg_flush_data(b2, 64), 0);
	EXPECT_EQ(ipcm_msg_release_buff(b2), 0);

	ipcm_msg_ctl_4c(7);
	ipcm_msg_ctl_4d(uint8_t(300)); // reaches the form as 44
	auto c = sim.requests(IPCM_IOC_CTL_4C);
	auto d = sim.requests(IPCM_IOC_CTL_4D);
	ASSERT_EQ(c.size(), 1u);
	ASSERT_EQ(d.size(), 1u);
	// The driver's argument is derived from the caller's value and is not the value itself: 7
	// arrives as 2 and 44 as 4.
	EXPECT_EQ(c[0].arg, 2u);
	EXPECT_EQ(d[0].arg, 4u);
}

// ---- Opening and closing, without the fixture's open channel.

class MsgLifecycle : public ipcmtest::PortCoreTest
{
protected:
	// Closes whatever the test left open before the port core goes down. It does nothing if the
	// channel was never opened or is already closed.
	void TearDown() override
	{
		ipcm_msg_uninit();
		PortCoreTest::TearDown();
	}
};

TEST_F(MsgLifecycle, InitReturnsTheDescriptorAndLogsTheDescriptorSize)
{
	ipcm_set_log_level(4);
	LogCapture cap;
	cap.start();
	int fd = ipcm_msg_init();
	std::string out = cap.stop();
	ASSERT_GE(fd, 0);
	EXPECT_NE(fcntl(fd, F_GETFD), -1);
	EXPECT_EQ(sim.open_count(Node::msg), 1);
	EXPECT_EQ(count_lines(out, "debug", "ipcm_msg_init", "sizeof(MsgData): 8"), 1) << out;

	// The descriptor is the one to wait on before a read.
	sim.send_param(Node::msg, 1, 1, 3);
	// Waits up to two seconds for the queued parameter, which shows that the returned descriptor
	// works with poll().
	struct pollfd p = {fd, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 2000), 1);
	Piece r = read_piece(8);
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(r.slot, uintptr_t(3));
}

TEST_F(MsgLifecycle, MessageNodeMissing)
{
	sim.fail_open(Node::msg);
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_msg_init(), -1);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_init", "open /dev/ipcm fail. return:-1!"), 1)
	    << out;
	EXPECT_EQ(sim.open_count(Node::msg), 0);
}

// The message node is opened before the memory node, so a failure at the second step must undo the
// first. The memory node's count is compared with its value beforehand because the port core may
// hold that node open itself.
TEST_F(MsgLifecycle, MemoryNodeMissingClosesTheMessageNode)
{
	const int mem_before = sim.open_count(Node::mem);
	sim.fail_open(Node::mem);
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_msg_init(), -1);
	std::string out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_init", "open /dev/mem fail. return:-1!"), 1)
	    << out;
	EXPECT_EQ(sim.open_count(Node::msg), 0);
	EXPECT_EQ(sim.open_count(Node::mem), mem_before);
	EXPECT_EQ(count_requests(sim, Node::msg, ipcmsim::Request::close), 1);

	// The uninit that follows a failed init returns and closes nothing.
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_EQ(count_requests(sim, Node::msg, ipcmsim::Request::close), 1);
	EXPECT_TRUE(releases(sim).empty());

	cap.start();
	MsgData m;
	std::memset(&m, 0, sizeof(m));
	EXPECT_EQ(ipcm_msg_write_msg(&m), -9);
	out = cap.stop();
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_write_msg", "msg channel not open."), 1) << out;
}

TEST_F(MsgLifecycle, UninitWithoutInitDoesNothing)
{
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_EQ(ipcm_msg_uninit(), 0);
	EXPECT_TRUE(releases(sim).empty());
	EXPECT_EQ(count_requests(sim, Node::msg, ipcmsim::Request::close), 0);
}

TEST_F(MsgLifecycle, HundredPassesKeepTheDescriptorCount)
{
	// One pass first, so anything opened once per process is already open.
	ASSERT_GE(ipcm_msg_init(), 0);
	ASSERT_EQ(ipcm_msg_uninit(), 0);
	const int before = open_fds();
	const int mem_before = sim.open_count(Node::mem);
	// A count of zero or less would mean that nothing was measured, and the comparison at the end
	// could then pass without proving anything.
	ASSERT_GT(before, 0);
	for (int i = 0; i < 100; ++i) {
		ASSERT_GE(ipcm_msg_init(), 0) << "pass " << i;
		ASSERT_EQ(ipcm_msg_uninit(), 0);
	}
	EXPECT_EQ(open_fds(), before);
	EXPECT_EQ(sim.open_count(Node::msg), 0);
	EXPECT_EQ(sim.open_count(Node::mem), mem_before);
}

// The new pipe normally receives the lowest free descriptor number, often the one just closed. If
// the library kept using its old number, the write would land in the pipe and a close would shut
// it.
TEST_F(MsgLifecycle, ReadAndWriteAfterUninitFail)
{
	ASSERT_GE(ipcm_msg_init(), 0);
	ASSERT_EQ(ipcm_msg_uninit(), 0);
	int p[2];
	ASSERT_EQ(pipe(p), 0); // likely takes the freed number

	MsgData m;
	std::memset(&m, 0, sizeof(m));
	m.port_id = 1;
	LogCapture cap;
	cap.start();
	EXPECT_EQ(ipcm_msg_write_msg(&m), -9);
	EXPECT_EQ(ipcm_msg_read_msg(&m), -9);
	Piece r = read_piece(64);
	std::string out = cap.stop();
	EXPECT_EQ(r.ret, -9);
	EXPECT_EQ(r.slot, kSentinel);
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_write_msg", "msg channel not open."), 1) << out;
	// Two lines, because ipcm_msg_read_data ends up in ipcm_msg_read_msg as well: one from the
	// direct call and one from read_piece.
	EXPECT_EQ(count_lines(out, "err", "ipcm_msg_read_msg", "msg channel not open."), 2) << out;

	struct pollfd pp = {p[0], POLLIN, 0};
	EXPECT_EQ(poll(&pp, 1, 0), 0); // nothing went into the pipe
	EXPECT_NE(fcntl(p[1], F_GETFD), -1);
	close(p[0]);
	close(p[1]);
}

// A second init must fail without touching the open channel: no further node is left open, and the
// first descriptor stays valid for its owner.
TEST_F(MsgLifecycle, SecondInitWhileOpenIsRefused)
{
	int fd = ipcm_msg_init();
	ASSERT_GE(fd, 0);
	LogCapture cap;
	cap.start();
	EXPECT_LT(ipcm_msg_init(), 0);
	std::string out = cap.stop();
	EXPECT_EQ(count_prefix(out, "<err>[ipcm_msg_init:"), 1) << out;
	EXPECT_EQ(sim.open_count(Node::msg), 1);
	EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

} // namespace
