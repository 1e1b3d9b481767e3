// SPDX-License-Identifier: MIT
//
// ipcmctl convert: a capture goes to pcapng and back with nothing lost,
// whoever wrote it; a damaged pcapng is refused with its block and offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture_util.hpp"

namespace
{

using ctltest::ctl_alone;

// Feeds small captures to the convert command through files in a scratch folder and compares what
// comes out byte for byte. The round-trip tests first have the capture rewritten as JSON lines,
// then send it through pcapng and back and expect that same text again. The damage tests convert
// an intact capture, find its blocks by walking their length fields, spoil one block and expect
// the exact error naming it. every_kind feeds both kinds of test: its seven messages fix the
// message count, the eleven blocks and the block numbers of the damage cases, so a line added to
// it changes all of these.
const std::string header_v2 =
    "{\"format\":\"ipcm-capture\",\"version\":2,\"tool\":\"test\",\"start_utc\":"
    "\"2026-12-18T23:24:02.123456Z\",\"window_addr\":2667577344,\"window_size\":4194304,"
    "\"pool_addr\":2669674496,\"pool_size\":1048576,\"pos_offset\":256}\n";

// Every kind of line: the three nodes, both directions, parameter and
// buffer messages, a payload outside the pool, flushed or not, reserved
// bytes, text with a tab and a newline, queued, dropped and unread.
const std::string every_kind =
    header_v2 +
    "{\"time_us\":10,\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":"
    "\"0501000000004000\",\"payload\":\"00ff4142\",\"flushed\":true}\n"
    "{\"time_us\":30,\"node\":\"anon\",\"direction\":\"in\",\"queued_us\":12,\"descriptor\":"
    "\"0501000000004000\",\"payload\":\"00ff4142\"}\n"
    "{\"time_us\":31,\"node\":\"msg\",\"direction\":\"in\",\"queued_us\":0,\"descriptor\":"
    "\"078200002a000000\"}\n"
    "{\"time_us\":40,\"node\":\"msg\",\"direction\":\"out\",\"descriptor\":"
    "\"0103000000012000\",\"flushed\":false}\n"
    "{\"time_us\":40,\"node\":\"core\",\"direction\":\"out\",\"descriptor\":"
    "\"0080000001000000\"}\n"
    "{\"time_us\":55,\"node\":\"anon\",\"direction\":\"in\",\"queued_us\":50,\"descriptor\":"
    "\"0985341207000000\",\"dropped\":true}\n"
    "{\"time_us\":4000000000,\"node\":\"msg\",\"direction\":\"in\",\"queued_us\":60,"
    "\"descriptor\":\"0104000040004000\",\"payload\":\"6109620a\",\"unread\":true}\n";

// The same capture in version 1: no start, no queued times.
const std::string version_1 =
    "{\"format\":\"ipcm-capture\",\"version\":1,\"tool\":\"test\",\"window_addr\":2667577344,"
    "\"window_size\":4194304,\"pool_addr\":2669674496,\"pool_size\":1048576,\"pos_offset\":"
    "256}\n"
    "{\"time_us\":8,\"node\":\"anon\",\"direction\":\"in\",\"descriptor\":"
    "\"078200002a000000\"}\n"
    "{\"time_us\":23767,\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":"
    "\"0501000000004000\",\"payload\":\"00ff4142\",\"flushed\":true}\n";

// Without options the direction follows from the files given: the tests below get pcapng from JSON
// lines and JSON lines from pcapng. Going from JSON lines to JSON lines takes an explicit
// --format.
ipcmtest::Result convert(const std::string &in, const std::string &out,
                         const std::vector<std::string> &options = {})
{
	std::vector<std::string> args = {"convert", in, out};
	args.insert(args.end(), options.begin(), options.end());
	return ctl_alone(args);
}

struct Lossless {
	const char *name;
	// Called inside the test body, not when the cases are registered, so a case that has to run
	// the simulator can put its files in that test's own scratch folder.
	std::function<std::string(ipcmtest::Scratch &)> jsonl; // the capture
	// Message lines only: the header line is not counted, so every_kind has 7.
	size_t messages;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in a failure;
// without it the object would be dumped as raw bytes.
void PrintTo(const Lossless &c, std::ostream *os)
{
	*os << c.name;
}

class CaptureConvert : public testing::TestWithParam<Lossless>
{
};

// JSON lines to pcapng and back give the lines the encoder writes for the
// capture read as it is (its own conversion to JSON lines).
TEST_P(CaptureConvert, PcapngAndBackLosesNothing)
{
	const Lossless &c = GetParam();
	ipcmtest::Scratch s;
	const std::string in = s.file("in.jsonl"), canon = s.file("canon.jsonl"),
	                  pcap = s.file("c.pcapng"), back = s.file("back.jsonl");
	captest::write_bytes(in, c.jsonl(s));
	// The yardstick for the round trip. The hand-written input cannot serve, since its lines need
	// not have the members and layout the encoder writes.
	ipcmtest::Result r = convert(in, canon, {"--format", "jsonl"});
	ASSERT_EQ(r.status, 0) << r.err;
	r = convert(in, pcap);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "converted " + std::to_string(c.messages) + " messages to " + pcap +
	                     " (pcapng)\n");
	// The block type that opens every pcapng file; these four bytes read the same in either byte
	// order.
	EXPECT_EQ(captest::bytes_of(pcap).substr(0, 4), std::string("\x0a\x0d\x0d\x0a", 4));
	r = convert(pcap, back);
	ASSERT_EQ(r.status, 0) << r.err;
	// Comparing the two outputs alone would pass if both conversions dropped the same message; the
	// known count catches that.
	EXPECT_EQ(captest::messages(captest::bytes_of(back)).size(), c.messages);
	EXPECT_EQ(captest::bytes_of(back), captest::bytes_of(canon));
}

INSTANTIATE_TEST_SUITE_P(
    Captures, CaptureConvert,
    testing::Values(Lossless{"EveryKindOfLine", [](ipcmtest::Scratch &) { return every_kind; }, 7},
                    Lossless{"Version1", [](ipcmtest::Scratch &) { return version_1; }, 2},
                    Lossless{"SimulatorTrace",
                             [](ipcmtest::Scratch &s) {
	                             const std::string f = s.file("sim.jsonl");
	                             ipcmtest::Result r = captest::traced(
	                                 f, "jsonl", {"--send=anon:7:2:param:42", "--echo=anon"},
	                                 captest::send_path, {"hello"});
	                             // EXPECT and not ASSERT: a fatal assertion returns without a
	                             // value, which a lambda returning a string cannot do.
	                             EXPECT_EQ(r.status, 0) << r.err;
	                             return captest::bytes_of(f);
                             },
                             3}),
    [](const testing::TestParamInfo<Lossless> &i) { return std::string(i.param.name); });

// One rule for the start's time, reading and writing: four digits of year,
// from the epoch (where a pcapng time begins) on. What is read converts
// both ways and back unchanged; the rest is refused naming the member.
TEST(CaptureConvertStart, EveryStartReadIsWrittenAsReadAndBack)
{
	// The last case reads as 1970, but 00:30 at +01:00 is 23:30 UTC on 31 December 1969, before
	// the epoch.
	const struct {
		const char *start;
		bool taken;
	} cases[] = {
	    {"1970-01-01T00:00:00.000000Z", true},       {"9999-12-31T23:59:59.999999Z", true},
	    {"2026-12-18T23:24:02.123456Z", true},       {"0999-12-18T23:24:02.123456Z", false},
	    {"0001-01-01T00:00:00.000000Z", false},      {"1969-12-31T23:59:59.999999Z", false},
	    {"1970-01-01T00:30:00.000000+01:00", false},
	};
	// Must match the text in header_v2 to the letter: if it is not found, replace() is given npos
	// and throws.
	const std::string before = "\"start_utc\":\"2026-12-18T23:24:02.123456Z\"";
	for (const auto &c : cases) {
		ipcmtest::Scratch s;
		const std::string in = s.file("in.jsonl"), canon = s.file("canon.jsonl"),
		                  pcap = s.file("c.pcapng"), back = s.file("back.jsonl");
		std::string text = every_kind;
		text.replace(text.find(before), before.size(),
		             std::string("\"start_utc\":\"") + c.start + "\"");
		captest::write_bytes(in, text);
		ipcmtest::Result r = convert(in, canon, {"--format", "jsonl"});
		if (!c.taken) {
			EXPECT_NE(r.status, 0) << c.start;
			EXPECT_NE(r.err.find("\"start_utc\" is not a time"), std::string::npos)
			    << c.start << ": " << r.err;
			// A refused start leaves no capture to take further.
			continue;
		}
		ASSERT_EQ(r.status, 0) << c.start << ": " << r.err;
		// Checked against the start as typed: the comparison at the end would not notice a start
		// altered the same way in both files.
		EXPECT_NE(captest::bytes_of(canon).find(std::string("\"start_utc\":\"") + c.start),
		          std::string::npos)
		    << captest::bytes_of(canon);
		ASSERT_EQ(convert(canon, pcap).status, 0) << c.start;
		r = convert(pcap, back);
		ASSERT_EQ(r.status, 0) << c.start << ": " << r.err;
		EXPECT_EQ(captest::bytes_of(back), captest::bytes_of(canon)) << c.start;
	}
}

// ---------------------------------------------------------------------------
// Damaged pcapng files.

uint32_t u32_at(const std::string &b, size_t at)
{
	// Copied, since a block's fields need not be aligned in the string's buffer. The value is in
	// this machine's byte order, and the caller sees to it that four bytes are there.
	uint32_t v;
	std::memcpy(&v, b.data() + at, 4);
	return v;
}

void put_u32(std::string &b, size_t at, uint32_t v)
{
	std::memcpy(&b[at], &v, 4);
}

// Where each block begins.
std::vector<size_t> blocks_of(const std::string &b)
{
	std::vector<size_t> at;
	// Each step adds the total length stored 4 bytes into the block, and the bound keeps that
	// field inside the string. Call it on intact bytes only: a zero length would never advance.
	for (size_t i = 0; i + 8 <= b.size(); i += u32_at(b, i + 4))
		at.push_back(i);
	return at;
}

struct Damage {
	const char *name;
	size_t block; // the block named, from 1
	// Gets the whole file and the offset where the named block starts; it may also shorten the
	// file.
	std::function<void(std::string &, size_t at)> apply;
	std::string why; // after "block N at offset M (0xM): "
};

void PrintTo(const Damage &c, std::ostream *os)
{
	*os << c.name;
}

class CaptureDamaged : public testing::TestWithParam<Damage>
{
};

TEST_P(CaptureDamaged, IsRefusedWithTheBlockAndItsOffset)
{
	const Damage &c = GetParam();
	ipcmtest::Scratch s;
	const std::string in = s.file("in.jsonl"), pcap = s.file("c.pcapng"),
	                  out = s.file("out.jsonl");
	captest::write_bytes(in, every_kind);
	ASSERT_EQ(convert(in, pcap).status, 0);
	std::string bytes = captest::bytes_of(pcap);
	// Taken before the damage, because a spoiled length would lead the walk astray.
	std::vector<size_t> blocks = blocks_of(bytes);
	// Fatal, because the cases index up to block 11 and a shorter list would be read past its end.
	ASSERT_EQ(blocks.size(), 11u); // section, 3 interfaces, 7 packets
	const size_t at = blocks[c.block - 1];
	c.apply(bytes, at);
	captest::write_bytes(pcap, bytes);

	ipcmtest::Result r = convert(pcap, out);
	EXPECT_EQ(r.status, 1) << r.err;
	char where[80];
	std::snprintf(where, sizeof where, "block %zu at offset %zu (0x%zx): ", c.block, at, at);
	// The whole of stderr is compared, so a second message or a different offset fails as well.
	EXPECT_EQ(r.err, "ipcmctl convert: " + pcap + ": " + where + c.why + "\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(captest::bytes_of(out), "") << "written although refused";
}

// Blocks count from 1 but interfaces from 0, so block 3 is interface 1 and block 5 the first
// packet. In a packet block the interface number is at byte 8 and the original length at byte 24;
// for block 5 that length is 12, 8 bytes of descriptor and 4 of payload. CutShort keeps 20 bytes
// of the last block, whose length field still says 92, and OddBlockLength turns 40 into 42.
INSTANTIATE_TEST_SUITE_P(
    Captures, CaptureDamaged,
    testing::Values(
        Damage{"TrailingLength", 5,
               [](std::string &b, size_t at) {
	               size_t len = u32_at(b, at + 4);
	               // A block ends with a copy of its length: the leading 76 stays and the last
	               // four bytes become 80.
	               put_u32(b, at + len - 4, uint32_t(len + 4));
               },
               "its trailing length 80 differs from its leading one 76"},
        Damage{"CutShort", 11, [](std::string &b, size_t at) { b.resize(at + 20); },
               "block length 92 runs past the end of the file"},
        Damage{"ForeignLinkType", 3,
               [](std::string &b, size_t at) { b[at + 8] = 1, b[at + 9] = 0; },
               "interface 1 has link type 1, not one of the user range 147..162 that ipcm "
               "captures use"},
        Damage{"UnknownInterface", 6, [](std::string &b, size_t at) { put_u32(b, at + 8, 7); },
               "a packet of interface 7, of which 3 are described"},
        Damage{"LengthAgainstDescriptor", 5,
               [](std::string &b, size_t at) { put_u32(b, at + 24, 9); },
               "original length 9 but the descriptor says 12"},
        Damage{"ByteOrderMagic", 1, [](std::string &b, size_t at) { b[at + 8] ^= 0x10; },
               "a section whose byte-order magic is not 0x1a2b3c4d"},
        Damage{"OddBlockLength", 2,
               [](std::string &b, size_t at) { put_u32(b, at + 4, u32_at(b, at + 4) + 2); },
               "block length 42 is not a multiple of 4 of at least 12"}),
    [](const testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// The files a and b are never created here, so each refusal has to be about the command line
// itself.
TEST(CaptureConvertLine, RefusesItsCommandLine)
{
	ctltest::expect_usage_error(ctl_alone({"convert", "a"}), "convert",
	                            "IN and OUT are needed");
	ctltest::expect_usage_error(ctl_alone({"convert", "a", "b", "--format", "pcap"}), "convert",
	                            "--format: 'pcap' is not jsonl or pcapng");
	// 146 is one below the lowest link type taken.
	ctltest::expect_usage_error(ctl_alone({"convert", "a", "b", "--linktype", "146"}),
	                            "convert", "--linktype: '146' is not a link type 147..162");
	ctltest::expect_usage_error(ctl_alone({"stats"}), "stats", "no FILE given");
	ctltest::expect_usage_error(ctl_alone({"record", "a", "--format", "csv"}), "record",
	                            "--format: 'csv' is not jsonl or pcapng");
}

} // namespace
