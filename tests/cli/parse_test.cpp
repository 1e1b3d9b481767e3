// SPDX-License-Identifier: MIT
//
// The command-line toolkit's readings, as every tool gets them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipcmcli/messages.hpp"
#include "ipcmcli/parse.hpp"

namespace
{

// Checks the toolkit's text parsers and its device-open error text against fixed inputs and exact
// results. Each parser reports success through its return value and hands the reading back through
// a pointer. The table-driven tests therefore fill the output with a marker first, then check both
// the return value and what the output holds afterwards. A rejected input must leave that marker
// as it was, so a caller's default survives a bad argument. The tests share no state and can run
// in any order.
struct UintCase {
	const char *text;
	// Inclusive bound: 4294967295 passes with UINT32_MAX, while 101 fails against 100.
	uint32_t max;
	bool ok;
	// Not compared when ok is false; the marker is expected instead.
	uint32_t value;
};

TEST(CliNumbers, OneSyntaxDecimalOrHex)
{
	const UintCase cases[] = {
	    {"0", 10, true, 0},
	    {"42", 100, true, 42},
	    {"08", 100, true, 8}, // leading zeros stay decimal
	    {"010", 100, true, 10},
	    {"0x10", 100, true, 16},
	    {"0X1f", 100, true, 31},
	    {"0xFFFFFFFF", UINT32_MAX, true, UINT32_MAX},
	    {"4294967295", UINT32_MAX, true, UINT32_MAX},
	    {"4294967296", UINT32_MAX, false, 0},
	    {"0x100000000", UINT32_MAX, false, 0},
	    {"101", 100, false, 0},
	    {"", 100, false, 0},
	    {"0x", 100, false, 0},
	    {"-1", 100, false, 0},
	    {"+1", 100, false, 0},
	    {" 1", 100, false, 0},
	    {"1 ", 100, false, 0},
	    {"1e3", 10000, false, 0},
	    {"0b1", 100, false, 0},
	    {"12a", 1000, false, 0},
	};
	for (const UintCase &c : cases) {
		// No row expects 12345, so a parser that fails but still writes, or succeeds without
		// writing, is caught.
		uint32_t v = 12345;
		EXPECT_EQ(ipcmcli::parse_uint(c.text, c.max, &v), c.ok) << '"' << c.text << '"';
		EXPECT_EQ(v, c.ok ? c.value : 12345u) << '"' << c.text << '"';
	}
}

TEST(CliNumbers, SignedAndWords)
{
	int64_t v = 0;
	EXPECT_TRUE(ipcmcli::parse_int("-08", -10, 10, &v));
	EXPECT_EQ(v, -8);
	EXPECT_TRUE(ipcmcli::parse_int("-0x10", -16, 0, &v));
	EXPECT_EQ(v, -16);
	EXPECT_FALSE(ipcmcli::parse_int("-11", -10, 10, &v));
	EXPECT_FALSE(ipcmcli::parse_int("-", -10, 10, &v));
	EXPECT_FALSE(ipcmcli::parse_int("--1", -10, 10, &v));

	uint32_t w = 0;
	// A word takes signed or unsigned spellings of 32 bits; negatives become two's complement, so
	// -1 reads as 0xFFFFFFFF and -2147483648, the lowest accepted, as 0x80000000.
	EXPECT_TRUE(ipcmcli::parse_word("-1", &w));
	EXPECT_EQ(w, 0xFFFFFFFFu);
	EXPECT_TRUE(ipcmcli::parse_word("-2147483648", &w));
	EXPECT_EQ(w, 0x80000000u);
	EXPECT_FALSE(ipcmcli::parse_word("-2147483649", &w));
	EXPECT_TRUE(ipcmcli::parse_word("0xDEADBEEF", &w));
	EXPECT_EQ(w, 0xDEADBEEFu);
}

TEST(CliSeconds, DigitsWithAnOptionalFraction)
{
	const struct {
		const char *text;
		bool ok;
		// Whole milliseconds, the rest cut off: "0.0004" is 0.4 ms and gives 0. The limit applies
		// to the fraction too, so "86400.001" fails by one millisecond.
		int64_t ms;
	} cases[] = {{"3", true, 3000},       {"0.25", true, 250}, {".5", true, 500},
	             {"2.", true, 2000},      {"0.0004", true, 0}, {"86400", true, 86400000},
	             {"86400.001", false, 0}, {"86401", false, 0}, {"", false, 0},
	             {".", false, 0},         {"1.2.3", false, 0}, {"-1", false, 0},
	             {"1e3", false, 0},       {"0x10", false, 0},  {"1s", false, 0}};
	for (const auto &c : cases) {
		int64_t ms = -1;
		EXPECT_EQ(ipcmcli::parse_seconds(c.text, 86400, &ms), c.ok) << '"' << c.text << '"';
		EXPECT_EQ(ms, c.ok ? c.ms : -1) << '"' << c.text << '"';
	}
}

TEST(CliHexBytes, PairsWithSeparatorsBetweenBytesOnly)
{
	const struct {
		const char *text;
		bool ok;
		std::vector<uint8_t> bytes;
	} cases[] = {{"6869", true, {0x68, 0x69}},
	             {"68 69", true, {0x68, 0x69}},
	             {"68:69", true, {0x68, 0x69}},
	             {"68,69-6A", true, {0x68, 0x69, 0x6A}},
	             {"fF", true, {0xFF}},
	             {"", true, {}},
	             {"6", false, {}},
	             {"6 8", false, {}},
	             {"686", false, {}},
	             {"6g", false, {}},
	             {"0x68", false, {}}};
	for (const auto &c : cases) {
		// The byte already there shows that parsing appends: "6869" must give AA 68 69. For "686"
		// only AA may remain, although its first pair is valid.
		std::vector<uint8_t> out = {0xAA};
		EXPECT_EQ(ipcmcli::parse_hex_bytes(c.text, &out), c.ok) << '"' << c.text << '"';
		std::vector<uint8_t> want = {0xAA};
		if (c.ok)
			want.insert(want.end(), c.bytes.begin(), c.bytes.end());
		EXPECT_EQ(out, want) << '"' << c.text << '"';
	}
}

TEST(CliNames, ChannelsAndTheirPorts)
{
	// Starts as msg so that reading "anon" has to change it.
	ipcmcli::Channel ch = ipcmcli::Channel::msg;
	ASSERT_TRUE(ipcmcli::parse_channel("anon", &ch));
	EXPECT_EQ(ch, ipcmcli::Channel::anon);
	EXPECT_STREQ(ipcmcli::channel_name(ch), "anon");
	EXPECT_EQ(ipcmcli::port_range(ch).first, 2u);
	EXPECT_EQ(ipcmcli::port_range(ch).last, 254u);
	ASSERT_TRUE(ipcmcli::parse_channel("msg", &ch));
	EXPECT_EQ(ch, ipcmcli::Channel::msg);
	EXPECT_EQ(ipcmcli::port_range(ch).first, 0u);
	EXPECT_EQ(ipcmcli::port_range(ch).last, 255u);
	for (const char *bad : {"", "ANON", "sys", "anon "})
		EXPECT_FALSE(ipcmcli::parse_channel(bad, &ch)) << bad;
}

TEST(CliMessages, AMissingDriverIsNamedOnlyForTheDriversNodes)
{
	EXPECT_EQ(ipcmcli::open_failure("/dev/ipcm_anon", ENOENT),
	          "cannot open /dev/ipcm_anon: No such file or directory (is the ipcm driver "
	          "loaded?)");
	EXPECT_EQ(ipcmcli::open_failure("/dev/ipcm", ENODEV),
	          "cannot open /dev/ipcm: No such device (is the ipcm driver loaded?)");
	// The hint depends on the error as well as the path: a permission error on a driver node gets
	// none.
	EXPECT_EQ(ipcmcli::open_failure("/dev/ipcm_sys", EACCES),
	          "cannot open /dev/ipcm_sys: Permission denied");
	EXPECT_EQ(ipcmcli::open_failure("/dev/mem", ENOENT),
	          "cannot open /dev/mem: No such file or directory");
}

} // namespace
