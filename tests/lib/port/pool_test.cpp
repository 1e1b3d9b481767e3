// SPDX-License-Identifier: MIT
//
// Pool buffers, cache requests, descriptor packing, the two small requests
// and the handler lookup, against the simulated driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_private.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

namespace
{

using ipcmsim::Config;
using ipcmsim::Node;
using ipcmsim::Request;
using ipcmsim::Simulator;
using ipcmtest::captured;
using ipcmtest::ptr_text;

// "<level>[function:N]" with any line number, followed by the text as given.
std::regex line_re(const char *level, const char *fn, const std::string &text)
{
	// The text is escaped, so parentheses in a message such as "is null.\n" after "data(...)"
	// match literally. The pattern has no anchors: with regex_match it must account for the whole
	// captured output, with regex_search it may sit among other lines.
	return std::regex(ipcmtest::log_re(level, fn) + ipcmtest::re_quote(text));
}

// A pool large enough for every 20-bit position, inside the default window.
Config big_pool()
{
	// The default pool ends at position 0xFFF00, below the largest 20-bit value 0xFFFFF. Doubling
	// the size puts the end beyond 0xFFFFF, so the packing tests meet the limits of the descriptor
	// fields and not the end of the mapping.
	return Config().pool(0x9F100000u, 0x200000u);
}

// Tests built on this class run with the large pool; OutsideMappingTest below keeps the default
// one because it needs positions that fall past the end.
class PoolTest : public ipcmtest::PortCoreTest
{
protected:
	PoolTest() : PortCoreTest(big_pool()) {}

	// Counts requests of all kinds, so it is meant for comparing a value taken before a call with
	// one taken after it.
	size_t request_count() const { return sim.requests().size(); }
};

TEST_F(PoolTest, TakenBufferLiesAtItsPositionAndIsReturnedByIt)
{
	// Level 4 opens the debug gate, which the two position lines matched below need in order to
	// appear.
	ipcm_set_log_level(4);
	testing::internal::CaptureStdout();
	uint8_t *buf = static_cast<uint8_t *>(ipcm_get_buff(100));
	const std::string got = captured();
	ASSERT_NE(buf, nullptr);

	const auto takes = sim.requests(IPCM_IOC_GET_BUFF);
	ASSERT_EQ(takes.size(), 1u);
	EXPECT_EQ(takes[0].arg, 100u);
	// The driver answers a take with the position itself, and a negative result means no buffer,
	// hence the signed type and the check before the value is used as an offset.
	const int pos = static_cast<int>(takes[0].result);
	ASSERT_GE(pos, 0);
	EXPECT_EQ(buf, ipcm_pos_to_addr(static_cast<uint32_t>(pos)));
	// ipcm_get_buff takes its position through ipcm_get_buff_to_pos, so the inner function logs
	// first and both report the same number. Matching the whole output also rules out further
	// lines.
	EXPECT_TRUE(
	    std::regex_match(got, std::regex(ipcmtest::log_re("debug", "ipcm_get_buff_to_pos") +
	                                     "get buff pos\\(" + std::to_string(pos) + "\\)\n" +
	                                     ipcmtest::log_re("debug", "ipcm_get_buff") +
	                                     "get buff pos\\(" + std::to_string(pos) + "\\)\n")))
	    << got;

	// Written in place: the companion core sees the bytes at that position.
	std::memset(buf, 0x77, 100);
	EXPECT_EQ(std::memcmp(sim.pool_at(static_cast<uint32_t>(pos)), buf, 100), 0);

	testing::internal::CaptureStdout();
	// The caller gives back an address, and the library must turn it into the position again,
	// which the recorded request argument confirms below.
	EXPECT_EQ(ipcm_release_buff(buf), 0);
	const std::string rel = captured();
	EXPECT_TRUE(std::regex_match(
	    rel, std::regex(ipcmtest::log_re("debug", "ipcm_release_buff_by_pos") +
	                    "release buff pos\\(" + std::to_string(pos) + "\\)\n")))
	    << rel;
	const auto returns = sim.requests(IPCM_IOC_RELEASE_BUFF);
	ASSERT_EQ(returns.size(), 1u);
	EXPECT_EQ(returns[0].arg, static_cast<uint32_t>(pos));

	// The simulator keeps its own books: one buffer taken, one returned, none still held, and no
	// rule of use broken.
	const auto acc = sim.accounts();
	EXPECT_TRUE(acc.held.empty());
	EXPECT_TRUE(acc.violations.empty());
	EXPECT_EQ(acc.taken, 1u);
	EXPECT_EQ(acc.returned, 1u);
}

TEST_F(PoolTest, ByPositionPassesTheDriverResultsUp)
{
	const int pos = ipcm_get_buff_to_pos(32);
	ASSERT_GE(pos, 0);
	EXPECT_EQ(sim.requests(IPCM_IOC_GET_BUFF).at(0).result, pos);
	EXPECT_EQ(ipcm_release_buff_by_pos(pos), 0);

	// The refused return must leave the buffer taken. That is why the second return of the same
	// position can succeed once the fault is cleared, without being booked as a violation.
	sim.fail_request(IPCM_IOC_RELEASE_BUFF, 1);
	const int again = ipcm_get_buff_to_pos(32);
	EXPECT_EQ(ipcm_release_buff_by_pos(again), -1);
	sim.clear_faults();
	EXPECT_EQ(ipcm_release_buff_by_pos(again), 0);
	EXPECT_TRUE(sim.accounts().violations.empty());
}

TEST_F(PoolTest, NoBufferGivesNullAfterItsDebugLines)
{
	sim.exhaust_pool();
	ipcm_set_log_level(4);
	testing::internal::CaptureStdout();
	// This call logs two lines, one from the inner function and one of its own, and the direct
	// call after it logs one. The expected output is therefore three lines, all with position -1.
	EXPECT_EQ(ipcm_get_buff(64), nullptr);
	EXPECT_EQ(ipcm_get_buff_to_pos(64), -1);
	const std::string out = captured();
	EXPECT_TRUE(std::regex_match(
	    out, std::regex(
	             ipcmtest::log_re("debug", "ipcm_get_buff_to_pos") + "get buff pos\\(-1\\)\n" +
	             ipcmtest::log_re("debug", "ipcm_get_buff") + "get buff pos\\(-1\\)\n" +
	             ipcmtest::log_re("debug", "ipcm_get_buff_to_pos") + "get buff pos\\(-1\\)\n")))
	    << out;
}

// A driver that hands out a position past the mapping (the pool's end lies
// at position 0xFFF00 with the default offset): no buffer, an err line, the
// position given back; the next request gets a buffer again.
class OutsideMappingTest : public ipcmtest::PortCoreTest
{
};

TEST_F(OutsideMappingTest, PositionPastThePoolIsGivenBackAndNoBuffer)
{
	// The first value is the lowest position outside the mapping and the second is the highest
	// that 20 bits can hold. The offset of position 0 explains the edge: 0xFFF00 + 0x100 =
	// 0x100000, the pool size printed in the message. Positions are logged in decimal, so 0xFFF00
	// appears as 1048320.
	for (int pos : {0xFFF00, 0xFFFFF}) {
		sim.fail(ipcmsim::Fault::bad_position, 0, pos, 1);
		ipcm_set_log_level(1);
		testing::internal::CaptureStdout();
		EXPECT_EQ(ipcm_get_buff(64), nullptr) << pos;
		const std::string out = captured();
		EXPECT_TRUE(std::regex_search(out, line_re("err", "ipcm_get_buff",
		                                           "get buff pos(" + std::to_string(pos) +
		                                               ") outside pool(0x100000)")))
		    << out;
		// The request log grows over both passes and also holds the release of the ordinary
		// buffer, so the whole list is searched for a successful return of this very position.
		bool returned = false;
		for (const Request &r : sim.requests(IPCM_IOC_RELEASE_BUFF))
			returned |= r.arg == uint32_t(pos) && r.result == 0;
		EXPECT_TRUE(returned) << pos;
		void *buf = ipcm_get_buff(64);
		EXPECT_NE(buf, nullptr);
		EXPECT_EQ(ipcm_release_buff(buf), 0);
	}
	// Checked after the loop, when the rejected positions and the ordinary buffers have all been
	// given back, so a leaked one would show here.
	EXPECT_TRUE(sim.exit_violations().empty());
}

// ---- Null arguments: refused before any request, one err line each.

struct NullCase {
	const char *name;
	// The result is widened to long so that one table can hold functions of different return
	// types. Those returning a pointer are compared with null first, so for them 0 means that null
	// came back.
	std::function<long(MsgData *, void *)> call; // (a descriptor, a pool buffer)
	long want;
	const char *fn;
	// A function instead of a fixed string, because some messages print the addresses of the
	// descriptor and the buffer, which are known only while the test runs.
	std::function<std::string(MsgData *, void *)> text;
};

// Lets the test framework show the case name on failure instead of dumping the raw bytes of the
// structure.
void PrintTo(const NullCase &c, std::ostream *os)
{
	*os << c.name;
}

class PoolNull : public PoolTest, public testing::WithParamInterface<NullCase>
{
};

TEST_P(PoolNull, RefusedBeforeAnyRequest)
{
	const NullCase &c = GetParam();
	// Taken before the request count is read, so that this take does not disturb the comparison.
	// The case with a null descriptor needs it as a valid payload address.
	void *buf = ipcm_get_buff(64);
	ASSERT_NE(buf, nullptr);
	MsgData msg;
	// A non-zero pattern makes a stray write visible, including one that stores zeros.
	std::memset(&msg, 0xa5, sizeof(msg));
	const size_t before = request_count();

	testing::internal::CaptureStdout();
	const long ret = c.call(&msg, buf);
	const std::string out = captured();

	EXPECT_EQ(ret, c.want);
	// A full match proves that exactly one line was written and that it names the function called,
	// not a helper below it.
	EXPECT_TRUE(std::regex_match(out, line_re("err", c.fn, c.text(&msg, buf)))) << out;
	EXPECT_EQ(request_count(), before) << "the driver saw a request";
	uint8_t bytes[8];
	std::memset(bytes, 0xa5, sizeof(bytes));
	EXPECT_EQ(std::memcmp(&msg, bytes, sizeof(bytes)), 0) << "descriptor changed";
	EXPECT_EQ(ipcm_release_buff(buf), 0);
}

std::string data_is_null(MsgData *, void *)
{
	return "data is null.\n";
}

// The refusal codes differ by function and callers can tell them apart: -22 for release and the
// cache requests, -14 for packing, -1 for sending. The two lookups return null.
INSTANTIATE_TEST_SUITE_P(
    Nulls, PoolNull,
    testing::Values(
        NullCase{"release_buff", [](MsgData *, void *) { return long(ipcm_release_buff(nullptr)); },
                 -22, "ipcm_release_buff", data_is_null},
        NullCase{"inv_data", [](MsgData *, void *) { return long(ipcm_inv_data(nullptr, 8)); }, -22,
                 "ipcm_inv_data", data_is_null},
        NullCase{"flush_data", [](MsgData *, void *) { return long(ipcm_flush_data(nullptr, 8)); },
                 -22, "ipcm_flush_data", data_is_null},
        NullCase{"packed_null_data",
                 [](MsgData *m, void *) { return long(ipcm_data_packed(nullptr, 10, m)); }, -14,
                 "ipcm_data_packed",
                 [](MsgData *m, void *) {
	                 // Both addresses are printed whichever one is null, so the line shows which
	                 // argument was at fault. The next case is the mirror image.
	                 return "data(" + ptr_text(nullptr) + ") or msg(" + ptr_text(m) +
	                        ") is null.\n";
                 }},
        NullCase{"packed_null_msg",
                 [](MsgData *, void *b) { return long(ipcm_data_packed(b, 10, nullptr)); }, -14,
                 "ipcm_data_packed",
                 [](MsgData *, void *b) {
	                 return "data(" + ptr_text(b) + ") or msg(" + ptr_text(nullptr) +
	                        ") is null.\n";
                 }},
        NullCase{"get_msg_data",
                 [](MsgData *, void *) { return long(ipcm_get_msg_data(nullptr) != nullptr); }, 0,
                 "ipcm_get_msg_data", data_is_null},
        NullCase{"common_send_msg",
                 [](MsgData *, void *) { return long(ipcm_common_send_msg(nullptr)); }, -1,
                 "ipcm_common_send_msg", data_is_null},
        NullCase{"port_get_msg_fn",
                 [](MsgData *, void *) { return long(port_get_msg_fn(1, nullptr) != nullptr); }, 0,
                 "port_get_msg_fn",
                 [](MsgData *, void *) { return std::string("proc_info is null\n"); }}),
    [](const testing::TestParamInfo<NullCase> &i) { return std::string(i.param.name); });

// ---- Packing.

uint32_t word_of(const MsgData &m)
{
	// Assembles the word from single bytes, so the check does not depend on how the compiler lays
	// out bit-fields. Bytes 2c 01 41 06 give 0x0641012C: length 100 (0x64) in the upper 12 bits,
	// position 0x1012C in the lower 20. Widening before the shift keeps the top byte out of the
	// sign bit of an int.
	uint8_t b[8];
	std::memcpy(b, &m, sizeof(b));
	return uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
}

TEST_F(PoolTest, PacksPositionAndLengthBitByBit)
{
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	// 0x85 is message id 5 in the low seven bits plus the type in the top bit. The last two bytes
	// carry a recognisable pattern because packing must leave them alone too.
	const uint8_t head[4] = {0x02, 0x85, 0xde, 0xad}; // port 2, msg_id 5, type 1, reserved
	std::memcpy(&msg, head, sizeof(head));
	void *data = ipcm_pos_to_addr(0x1012Cu);

	EXPECT_EQ(ipcm_data_packed(data, 100, &msg), 0);
	uint8_t b[8];
	std::memcpy(b, &msg, sizeof(b));
	EXPECT_EQ(std::memcmp(b, head, 4), 0) << "bytes 0-3 are the caller's";
	EXPECT_EQ(b[4], 0x2c);
	EXPECT_EQ(b[5], 0x01);
	EXPECT_EQ(b[6], 0x41);
	EXPECT_EQ(b[7], 0x06);
	uint16_t half;
	std::memcpy(&half, b + 6, sizeof(half));
	// The upper half-word holds the length above the top four bits of the position: 0x0641 is
	// 1601, that is 100 * 16 + 1. Packing must therefore merge two fields here.
	EXPECT_EQ(half, 100 * 16 + 1);
	EXPECT_EQ(msg.pos, 0x1012Cu);
	EXPECT_EQ(msg.len, 100u);

	// The whole payload is flushed, by position.
	const auto flushes = sim.requests(IPCM_IOC_FLUSH);
	// Packing issues the flush itself, so a sender needs no separate ipcm_flush_data call for the
	// payload.
	ASSERT_EQ(flushes.size(), 1u);
	EXPECT_EQ(flushes[0].arg, 0x1012Cu);
	EXPECT_EQ(flushes[0].arg2, 100u);
	EXPECT_EQ(ipcm_get_msg_data(&msg), data);
}

struct PackCase {
	const char *name;
	// Signed and wide, so a case can place the payload before position 0 as well as beyond the
	// 20-bit range.
	int64_t offset; // of the payload, from pool position 0
	int len;
	int want;
	uint32_t word;   // bytes 4-7 after a successful packing
	// Read only when a refusal is expected. Accepted cases leave it null, and a refusal case must
	// set it.
	const char *err; // regex of the refusal's message
};

void PrintTo(const PackCase &c, std::ostream *os)
{
	*os << c.name;
}

class PoolPack : public PoolTest, public testing::WithParamInterface<PackCase>
{
};

TEST_P(PoolPack, LimitsOfTheDescriptorFields)
{
	const PackCase &c = GetParam();
	MsgData msg;
	// The filler differs from the packed values, and the copy taken next lets a refusal prove that
	// not one byte was touched.
	std::memset(&msg, 0x5c, sizeof(msg));
	MsgData before = msg;
	void *data = static_cast<uint8_t *>(ipcm_pos_to_addr(0)) + c.offset;

	testing::internal::CaptureStdout();
	const int ret = ipcm_data_packed(data, c.len, &msg);
	const std::string out = captured();
	EXPECT_EQ(ret, c.want);

	const auto flushes = sim.requests(IPCM_IOC_FLUSH);
	// An accepted packing is silent, fills the word and flushes once. A refused one must do none
	// of the work: checks come before both the flush and the write to the descriptor.
	if (c.want == 0) {
		EXPECT_EQ(out, "");
		EXPECT_EQ(word_of(msg), c.word);
		ASSERT_EQ(flushes.size(), 1u);
		EXPECT_EQ(flushes[0].arg, static_cast<uint32_t>(c.offset));
		EXPECT_EQ(flushes[0].arg2, static_cast<uint32_t>(c.len));
	} else {
		EXPECT_TRUE(std::regex_match(
		    out, std::regex(ipcmtest::log_re("err", "ipcm_data_packed") + c.err)))
		    << out;
		EXPECT_TRUE(flushes.empty()) << "refused payload was flushed";
		EXPECT_EQ(std::memcmp(&msg, &before, sizeof(msg)), 0) << "descriptor changed";
	}
}

// Each limit is tried on both sides. Length 4095 fills 12 bits and gives 4095 << 20 = 0xfff00000;
// 4096 needs a thirteenth bit. Position 0xfffff with length 1 gives 0x001fffff. One byte below
// position 0 wraps to 0xffffffff as an unsigned position, so the upper limit catches it. Length 0
// is accepted and still produces a flush request.
INSTANTIATE_TEST_SUITE_P(
    Limits, PoolPack,
    testing::Values(PackCase{"len_4095", 0, 4095, 0, 0xfff00000u, nullptr},
                    PackCase{"len_0_flushes_0_bytes", 0x40, 0, 0, 0x00000040u, nullptr},
                    PackCase{"len_4096", 0, 4096, -22, 0, "len\\(4096\\) invalid, max is 4095\n"},
                    PackCase{"len_negative", 0, -1, -22, 0, "len\\(-1\\) invalid, max is 4095\n"},
                    PackCase{"pos_fffff", 0xfffff, 1, 0, 0x001fffffu, nullptr},
                    PackCase{"pos_100000", 0x100000, 1, -22, 0,
                             "data\\(0x[0-9a-f]+\\) pos\\(0x100000\\) invalid, max is 0xfffff\n"},
                    PackCase{"below_pos_0", -1, 1, -22, 0,
                             "data\\(0x[0-9a-f]+\\) pos\\(0xffffffff\\) invalid, max is "
                             "0xfffff\n"}),
    [](const testing::TestParamInfo<PackCase> &i) { return std::string(i.param.name); });

TEST_F(PoolTest, PayloadAddressFollowsThePositionOnly)
{
	MsgData msg = {};
	// An all-zero descriptor is valid input and means position 0; it is not treated as having no
	// payload.
	EXPECT_EQ(ipcm_get_msg_data(&msg), ipcm_pos_to_addr(0));
	msg.func_type = 1;
	msg.pos = 0x1012Cu;
	EXPECT_EQ(ipcm_get_msg_data(&msg), ipcm_pos_to_addr(0x1012Cu));
	EXPECT_EQ(static_cast<uint8_t *>(ipcm_pos_to_addr(0x1012Cu)),
	          static_cast<uint8_t *>(ipcm_pos_to_addr(0)) + 0x1012C);
	// Position 0 is not the first byte of the pool: it lies pos_offset bytes above the pool's base
	// address.
	EXPECT_EQ(ipcm_pos_to_addr(0), ipcm_get_user_addr(0x9F100000u + sim.config().pos_offset));
}

TEST_F(PoolTest, CacheRequestsCarryPositionAndLength)
{
	void *buf = ipcm_get_buff(256);
	ASSERT_NE(buf, nullptr);
	const uint32_t pos = static_cast<uint32_t>(sim.requests(IPCM_IOC_GET_BUFF).at(0).result);
	// A pointer into the middle of a buffer shows that the request is computed from the address
	// given, not from the start of the buffer: the position expected below is pos + 16.
	uint8_t *inside = static_cast<uint8_t *>(buf) + 16;

	const int inv = ipcm_inv_data(inside, 77);
	const int flush = ipcm_flush_data(buf, 256);
	const auto invs = sim.requests(IPCM_IOC_INVALIDATE);
	const auto flushes = sim.requests(IPCM_IOC_FLUSH);
	ASSERT_EQ(invs.size(), 1u);
	ASSERT_EQ(flushes.size(), 1u);
	EXPECT_EQ(invs[0].arg, pos + 16);
	EXPECT_EQ(invs[0].arg2, 77u);
	// The driver's answer is handed to the caller unchanged, here and for the flush.
	EXPECT_EQ(inv, invs[0].result);
	EXPECT_EQ(flushes[0].arg, pos);
	EXPECT_EQ(flushes[0].arg2, 256u);
	EXPECT_EQ(flush, flushes[0].result);

	// A failed flush is reported as -1 and does not affect ownership, so the buffer must still be
	// released.
	sim.fail_request(IPCM_IOC_FLUSH, 1);
	EXPECT_EQ(ipcm_flush_data(buf, 256), -1);
	EXPECT_EQ(ipcm_release_buff(buf), 0);
}

TEST_F(PoolTest, CommonSendWritesTheDescriptorToTheCoreNode)
{
	MsgData msg = {};
	msg.port_id = 9;
	msg.msg_id = 3;
	msg.param = 0x12345678u;
	const int ret = ipcm_common_send_msg(&msg);

	std::vector<Request> writes;
	// The log also contains requests that are not writes, so these are filtered out before
	// counting.
	for (const Request &r : sim.requests())
		if (r.kind == Request::write)
			writes.push_back(r);
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0].node, Node::core);
	EXPECT_EQ(ret, writes[0].result);

	// A failing write on the core node must reach the caller as -1.
	sim.fail_write(Node::core, -1, 1);
	EXPECT_EQ(ipcm_common_send_msg(&msg), -1);
}

// ---- The two small requests take their argument modulo 5.

struct CtlCase {
	// Kept as an int so that a value above 255 can be listed; the narrowing happens at the call.
	int value; // as the caller passes it; reaches the operation as uint8_t
	uint32_t arg;
};

void PrintTo(const CtlCase &c, std::ostream *os)
{
	*os << c.value;
}

class PoolCtl : public PoolTest, public testing::WithParamInterface<CtlCase>
{
};

TEST_P(PoolCtl, ArgumentIsValueModuloFive)
{
	const CtlCase c = GetParam();
	testing::internal::CaptureStdout();
	const int r4c = ipcm_ctl_4c(static_cast<uint8_t>(c.value));
	const int r4d = ipcm_ctl_4d(static_cast<uint8_t>(c.value));
	// Neither request logs anything at the level the fixture leaves set.
	EXPECT_EQ(captured(), "");
	const auto c4c = sim.requests(IPCM_IOC_CTL_4C);
	const auto c4d = sim.requests(IPCM_IOC_CTL_4D);
	ASSERT_EQ(c4c.size(), 1u);
	ASSERT_EQ(c4d.size(), 1u);
	EXPECT_EQ(c4c[0].arg, c.arg);
	EXPECT_EQ(c4d[0].arg, c.arg);
	EXPECT_EQ(r4c, c4c[0].result);
	EXPECT_EQ(r4d, c4d[0].result);
}

// 300 shows the order of the two reductions: narrowing to 8 bits gives 44, and 44 modulo 5 is 4,
// whereas 300 modulo 5 would be 0. 4 and 5 sit on either side of the wrap.
INSTANTIATE_TEST_SUITE_P(Values, PoolCtl,
                         testing::Values(CtlCase{0, 0}, CtlCase{4, 4}, CtlCase{5, 0}, CtlCase{7, 2},
                                         CtlCase{255, 0}, CtlCase{300, 4}),
                         [](const testing::TestParamInfo<CtlCase> &i) {
	                         return std::to_string(i.param.value);
                         });

TEST_F(PoolTest, SmallRequestFailurePassesUp)
{
	sim.fail_request(IPCM_IOC_CTL_4D, 1);
	EXPECT_EQ(ipcm_ctl_4d(1), -1);
}

// ---- Handler lookup.

int handler_a(void *)
{
	return 1;
}
// The three handlers return different values, so their bodies differ and a linker that merges
// identical functions cannot give them one address. The pointer comparisons below rely on that.
int handler_b(void *)
{
	return 2;
}
int handler_c(void *)
{
	return 3;
}

TEST(PortGetMsgFn, FirstMatchWinsAndMissesWarn)
{
	// Id 5 is listed twice to show that the earlier entry wins, and id 7 is present with a null
	// handler.
	const proc_entry entries[] = {
	    {3, handler_a, 0}, {5, handler_b, 0}, {5, handler_c, 0}, {7, nullptr, 0}};
	const proc_info table = {12, 4, entries};
	const auto as_ptr = [](int (*f)(void *)) { return reinterpret_cast<void *>(f); };

	testing::internal::CaptureStdout();
	EXPECT_EQ(port_get_msg_fn(5, &table), as_ptr(handler_b));
	EXPECT_EQ(port_get_msg_fn(3, &table), as_ptr(handler_a));
	// Null alone does not tell a caller whether the id is missing. The warning is written just for
	// an id that is not in the table, so the output up to here stays empty.
	EXPECT_EQ(port_get_msg_fn(7, &table), nullptr); // registered, with no handler
	EXPECT_EQ(captured(), "");

	// The search is bounded by the count, not by the array: id 5 is stored right behind the single
	// counted entry and must not be found. With a count of 0 even the first entry is out of reach.
	const proc_info first_only = {12, 1, entries};
	const proc_info empty = {4, 0, entries};
	testing::internal::CaptureStdout();
	EXPECT_EQ(port_get_msg_fn(9, &table), nullptr);
	EXPECT_EQ(port_get_msg_fn(5, &first_only), nullptr);
	EXPECT_EQ(port_get_msg_fn(3, &empty), nullptr);
	const std::string out = captured();
	EXPECT_TRUE(
	    std::regex_match(out, std::regex(ipcmtest::log_re("warning", "port_get_msg_fn") +
	                                     "msg_id:9 not register func, "
	                                     "port id:12\n" +
	                                     ipcmtest::log_re("warning", "port_get_msg_fn") +
	                                     "msg_id:5 not register func, "
	                                     "port id:12\n" +
	                                     ipcmtest::log_re("warning", "port_get_msg_fn") +
	                                     "msg_id:3 not register func, "
	                                     "port id:4\n")))
	    << out;
}

// ---- Without a set-up every request fails and nothing reaches the driver.

TEST(PoolNotSetUp, RequestsFailWithoutReachingTheDriver)
{
	// The simulator is running, so a request that slipped through would be recorded and fail the
	// last check.
	Simulator sim;
	MsgData msg = {};
	uint8_t byte = 0;
	EXPECT_EQ(ipcm_get_buff_to_pos(32), -1);
	EXPECT_EQ(ipcm_get_buff(32), nullptr);
	EXPECT_EQ(ipcm_release_buff_by_pos(0), -1);
	// The pointer is valid, so the null check lets it pass and the result is -1 for the absent
	// set-up, not the -22 of a null argument.
	EXPECT_EQ(ipcm_inv_data(&byte, 1), -1);
	EXPECT_EQ(ipcm_flush_data(&byte, 1), -1);
	EXPECT_EQ(ipcm_common_send_msg(&msg), -1);
	EXPECT_EQ(ipcm_ctl_4c(1), -1);
	EXPECT_EQ(ipcm_ctl_4d(1), -1);
	// This one returns an unsigned value and has no error code, so 0 stands for the failure.
	EXPECT_EQ(ipcm_pool_tail_16(), 0u);
	EXPECT_TRUE(sim.requests().empty());
}

// The range check before a payload is handed out: with no pool mapped, no
// payload lies inside it. (Its edges at the pool's end are the channels'
// tests.)
TEST(PoolNotSetUp, ReceivedPayloadIsRefusedWithoutAMappedPool)
{
	Simulator sim(big_pool());
	// Sets up the message channel alone. The message can then arrive while no pool is mapped,
	// which is the state the range check has to handle.
	ASSERT_GE(ipcm_msg_init(), 0);
	const char text[] = "abcd";
	ASSERT_GE(sim.send_buffer(Node::msg, 1, 3, text, 4), 0);
	uintptr_t slot = 0;
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_msg_read_data(&slot, 64), -22);
	const std::string out = captured();
	// A refused read must leave the caller's slot as it was, so no address outside the pool can be
	// picked up from it.
	EXPECT_EQ(slot, 0u);
	EXPECT_TRUE(std::regex_search(
	    out, line_re("err", "ipcm_msg_read_data", "msg recv buff out of pool, port id(1)")))
	    << out;
	// Closes the channel opened above, since no fixture does it for this test.
	ipcm_msg_uninit();
}

} // namespace
