// SPDX-License-Identifier: MIT
//
// ipcmctl's command line: decode (no driver needed), refused command lines,
// a missing driver, and the options every command takes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ctl_util.hpp"

namespace
{

using ctltest::ctl;
using ctltest::ctl_alone;
using ctltest::expect_clean_report;
using ctltest::json_lines;

// ---------------------------------------------------------------------------
// decode

struct DecodeCase {
	// Becomes the last part of the test's name, so it has to be unique in the suite and made of
	// letters and digits.
	const char *name;
	std::vector<std::string> words;
	// The whole of standard output, newlines included, not a part to look for.
	std::string out;
};

// GoogleTest finds this by the argument's type and shows the case by name in its messages, instead
// of dumping the struct's bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
	*os << c.name;
}

class CtlDecode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(CtlDecode, ShowsTheFields)
{
	const DecodeCase &c = GetParam();
	std::vector<std::string> args = {"decode"};
	// The words stay separate arguments, as a shell would pass them, so that joining the pieces of
	// a descriptor is left to the tool.
	args.insert(args.end(), c.words.begin(), c.words.end());
	ipcmtest::Result r = ctl_alone(args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
}

// The bytes form two little-endian words, 0x00000105 and 0x00200040. In the first, the low byte is
// port 5 and the next holds message 1, its top bit clear for a buffer. In the second, the low 20
// bits are position 0x00040 and the upper 12 are length 2.
const std::string buffer_line = "0501000040002000  port 5 msg 1 buffer pos 0x00040 len 2\n";

// In Several, the first word is a whole descriptor and the next two pair up as the second one:
// 0x8202 gives bytes 02 82 00 00, where 0x82 is message 2 with the top bit set for a parameter,
// and 7 gives 07 00 00 00. ParamWithReserved has 34 12 in bytes 2 and 3, hence 0x1234; the text
// form of the other cases, where those bytes are zero, does not mention the field.
INSTANTIATE_TEST_SUITE_P(
    Forms, CtlDecode,
    testing::Values(
        DecodeCase{"SixteenDigits", {"0501000040002000"}, buffer_line},
        DecodeCase{"EightByteWords", {"05", "01", "00", "00", "40", "00", "20", "00"}, buffer_line},
        DecodeCase{"JoinedByColons", {"05:01:00:00:40:00:20:00"}, buffer_line},
        DecodeCase{"JoinedByDashes", {"05-01-00-00-40-00-20-00"}, buffer_line},
        // Two 32-bit words, the first with bytes 0-3 (as a send-failure line
        // shows it), with or without 0x.
        DecodeCase{"TwoWords", {"0x105", "0x200040"}, buffer_line},
        DecodeCase{"TwoWordsBare", {"105", "200040"}, buffer_line},
        DecodeCase{"UpperCase", {"0X105", "0X200040"}, buffer_line},
        DecodeCase{"ParamWithReserved",
                   {"fe", "ff", "34", "12", "78", "56", "34", "12"},
                   "feff341278563412  port 254 msg 127 param 0x12345678 (305419896) "
                   "reserved 0x1234\n"},
        // Position and length at their widest: 20 and 12 bits.
        DecodeCase{"WidestPosAndLen",
                   {"00000000ffffffff"},
                   "00000000ffffffff  port 0 msg 0 buffer pos 0xfffff len 4095\n"},
        DecodeCase{"Several",
                   {"0501000040002000", "0x8202", "7"},
                   buffer_line + "0282000007000000  port 2 msg 2 param 0x00000007 (7)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CtlDecodeJson, OneObjectPerDescriptor)
{
	ipcmtest::Result r =
	    ctl_alone({"decode", "--json", "0501000040002000", "feff341278563412"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<ctltest::JsonObject> v = json_lines(r.out);
	// Fatal on a mismatch, because v[0] and v[1] are read below.
	ASSERT_EQ(v.size(), 2u) << r.out;
	// Numbers are compared as decimal text: position 0x40 is "64" here. Unlike the text form, JSON
	// carries "reserved" even when it is zero.
	ctltest::JsonObject buffer = {{"descriptor", "0501000040002000"},
	                              {"port", "5"},
	                              {"msg_id", "1"},
	                              {"kind", "buffer"},
	                              {"pos", "64"},
	                              {"len", "2"},
	                              {"reserved", "0"}};
	// The same fields in decimal: 0x12345678 is 305419896 and 0x1234 is 4660. A parameter has
	// "param" in place of "pos" and "len".
	ctltest::JsonObject param = {{"descriptor", "feff341278563412"},
	                             {"port", "254"},
	                             {"msg_id", "127"},
	                             {"kind", "param"},
	                             {"param", "305419896"},
	                             {"reserved", "4660"}};
	// Whole objects are compared, so a member too many fails the test as much as a missing or
	// wrong one.
	EXPECT_EQ(v[0], buffer);
	EXPECT_EQ(v[1], param);
}

// ---------------------------------------------------------------------------
// Refused command lines: status 2, the reason and the usage line; the
// command line is checked before any node is opened.

struct UsageCase {
	const char *name;
	std::vector<std::string> args;
	std::string command; // "" for the tool's own line
	// Often just the option's name or a few words of the message, so that the full wording can
	// change without touching the table.
	std::string reason;
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
	*os << c.name;
}

class CtlUsage : public testing::TestWithParam<UsageCase>
{
};

TEST_P(CtlUsage, RefusedWithStatusTwo)
{
	const UsageCase &c = GetParam();
	// Run without the simulator, where no node exists: a command line that slipped through the
	// checks would end in the missing-driver status 3 of CtlMissing, not in 2.
	ctltest::expect_usage_error(ctl_alone(c.args), c.command, c.reason);
}

// One byte more than the 4095 that a 12-bit length can express.
const std::string s4096(4096, 's');

// Many cases sit one step outside a limit: ports 1 and 255 around 2..254, which applies when no
// channel is named, port 256 on msg, id 128 above seven bits, and 0x100000000 above 32 bits. 5x,
// 0x1g and 1s check that a number with a tail is refused rather than cut short. The command is
// empty where the error comes before a valid command was read, as with --frobnicate in front of
// info.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CtlUsage,
    testing::Values(
        UsageCase{"NoCommand", {}, "", "no command given"},
        UsageCase{"UnknownCommand", {"reboot"}, "", "unknown command 'reboot'"},
        UsageCase{"UnknownGlobalOption", {"--frobnicate", "info"}, "", "unknown option"},
        UsageCase{"UnknownOption", {"info", "--frobnicate"}, "info", "unknown option"},
        UsageCase{"InfoTakesNoWords", {"info", "extra"}, "info", "unexpected argument"},
        UsageCase{"BadLogLevel", {"info", "--log-level", "high"}, "info", "--log-level"},
        UsageCase{"PortOneOnAnon",
                  {"send", "--port", "1", "--id", "0", "--param", "1"},
                  "send",
                  "outside 2..254"},
        UsageCase{"Port255OnAnon",
                  {"send", "--port", "255", "--id", "0", "--param", "1"},
                  "send",
                  "outside 2..254"},
        UsageCase{"Port256OnMsg",
                  {"send", "--channel", "msg", "--port", "256", "--id", "0", "--param", "1"},
                  "send",
                  "outside 0..255"},
        UsageCase{"PortNotANumber",
                  {"send", "--port", "5x", "--id", "0", "--param", "1"},
                  "send",
                  "not a number"},
        UsageCase{
            "IdAbove127", {"send", "--port", "5", "--id", "128", "--param", "1"}, "send", "--id"},
        UsageCase{"ParamMalformed",
                  {"send", "--port", "5", "--id", "1", "--param", "0x1g"},
                  "send",
                  "--param"},
        UsageCase{"ParamTooWide",
                  {"send", "--port", "5", "--id", "1", "--param", "0x100000000"},
                  "send",
                  "--param"},
        UsageCase{
            "HexOddDigits", {"send", "--port", "5", "--id", "1", "--hex", "abc"}, "send", "--hex"},
        UsageCase{"PayloadTooLong",
                  {"send", "--port", "5", "--id", "1", "--text", s4096},
                  "send",
                  "longer than 4095 bytes"},
        UsageCase{"TwoPayloads",
                  {"send", "--port", "5", "--id", "1", "--text", "a", "--param", "1"},
                  "send",
                  "exactly one of"},
        UsageCase{"NoPayload", {"send", "--port", "5", "--id", "1"}, "send", "exactly one of"},
        UsageCase{"NoPort", {"send", "--id", "1", "--text", "a"}, "send", "--port is missing"},
        UsageCase{"ValueMissing", {"send", "--port"}, "send", "--port needs a value"},
        UsageCase{"UnknownChannel", {"monitor", "--channel", "sys"}, "monitor", "--channel"},
        UsageCase{"CountZero", {"monitor", "--count", "0"}, "monitor", "--count"},
        UsageCase{"TimeoutMalformed", {"monitor", "--timeout", "1s"}, "monitor", "--timeout"},
        UsageCase{"MonitorPortOnAnon", {"monitor", "--port", "0"}, "monitor", "outside"},
        UsageCase{"MaxNegative", {"log", "--max", "-1"}, "log", "--max"},
        UsageCase{"IntervalWithoutFollow", {"log", "--interval", "1"}, "log", "--follow"},
        UsageCase{"FlagWithValue", {"log", "--follow=yes"}, "log", "takes no value"},
        UsageCase{"DecodeNothing", {"decode"}, "decode", "no descriptor given"},
        UsageCase{"DecodeSevenBytes",
                  {"decode", "05", "01", "00", "00", "40", "00", "20"},
                  "decode",
                  "incomplete descriptor"},
        UsageCase{"DecodeOneWord", {"decode", "0x105"}, "decode", "incomplete descriptor"},
        UsageCase{"DecodeMixed", {"decode", "0x105", "05"}, "decode", "'05'"},
        UsageCase{"DecodeNotHex",
                  {"decode", "zz00000040002000"},
                  "decode",
                  "'zz00000040002000' is not a descriptor"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A driver that is not there: status 3 and a line naming the missing node;
// without the runner no node exists, under it one is made to fail. /dev/mem
// is not the driver's: a failure there is status 1, with no word of the
// driver.

struct MissingCase {
	const char *name;
	std::vector<std::string> sim_options; // empty: run without the runner
	// The command has to come first, with no global option before it: the test builds the expected
	// message from args[0].
	std::vector<std::string> args;
	std::string node;
	// Selects both the status, 3 or 1, and whether the message ends with the hint about the
	// driver. Last and true by default, so that the /dev/mem case alone has to give it.
	bool drivers = true; // a node of the driver
};

void PrintTo(const MissingCase &c, std::ostream *os)
{
	*os << c.name;
}

class CtlMissing : public testing::TestWithParam<MissingCase>
{
};

TEST_P(CtlMissing, NamesTheNodeWithStatusThree)
{
	const MissingCase &c = GetParam();
	// Both ways must lead to the same message: without the runner the open really fails, under it
	// the --fail-open option makes it fail, and the error text is "No such file or directory" in
	// either case.
	ipcmtest::Result r = c.sim_options.empty() ? ctl_alone(c.args) : ctl(c.sim_options, c.args);
	EXPECT_EQ(r.status, c.drivers ? 3 : 1) << r.out << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(
	    ipcmtest::has_line(r.err, "ipcmctl " + c.args[0] + ": cannot open " + c.node +
	                                  ": No such file or directory" +
	                                  (c.drivers ? " (is the ipcm driver loaded?)" : "")))
	    << r.err;
	// The report comes from the simulator, so a run without it has none to check.
	if (!c.sim_options.empty())
		expect_clean_report(r, 0);
}

// Without the runner, all four commands stop at /dev/ipcm_core, whatever node they need later. The
// cases with --fail-open let that one open and fail a later one: /dev/ipcm_sys for log,
// /dev/ipcm_anon for send with no channel named, and /dev/ipcm for monitor on msg.
INSTANTIATE_TEST_SUITE_P(
    Nodes, CtlMissing,
    testing::Values(MissingCase{"InfoAlone", {}, {"info"}, "/dev/ipcm_core"},
                    MissingCase{"LogAlone", {}, {"log"}, "/dev/ipcm_core"},
                    MissingCase{"SendAlone",
                                {},
                                {"send", "--port", "5", "--id", "1", "--text", "hi"},
                                "/dev/ipcm_core"},
                    MissingCase{"MonitorAlone", {}, {"monitor", "--count", "1"}, "/dev/ipcm_core"},
                    MissingCase{"MemoryNode", {"--fail-open=mem"}, {"info"}, "/dev/mem", false},
                    MissingCase{"SystemNode", {"--fail-open=sys"}, {"log"}, "/dev/ipcm_sys"},
                    MissingCase{"AnonNode",
                                {"--fail-open=anon"},
                                {"send", "--port", "5", "--id", "1", "--text", "hi"},
                                "/dev/ipcm_anon"},
                    MissingCase{"MessageNode",
                                {"--fail-open=msg"},
                                {"monitor", "--channel", "msg", "--count", "1"},
                                "/dev/ipcm"}),
    [](const auto &info) { return std::string(info.param.name); });

// Nodes that open but requests that fail: status 1.
TEST(CtlRequestFails, ReportsWithStatusOne)
{
	// The option picks the request by its code, so the nodes open and other requests still work.
	// This failure is worded as a missing memory layout, without the result number that the next
	// two messages carry.
	ipcmtest::Result r = ctl({"--fail-request=0x80044925"}, {"info"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_TRUE(
	    ipcmtest::has_line(r.err, "ipcmctl info: the driver did not report the memory layout"))
	    << r.err;
	// The same command with another of its requests failing: info needs both, and the message has
	// to tell which one was refused.
	r = ctl({"--fail-request=0x80084960"}, {"info"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_TRUE(
	    ipcmtest::has_line(r.err, "ipcmctl info: the system-information request failed (-1)"))
	    << r.err;
	r = ctl({"--fail-request=0x80084961"}, {"log"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_TRUE(ipcmtest::has_line(r.err, "ipcmctl log: the log-buffer request failed (-1)"))
	    << r.err;
	// A failed log leaves standard output empty, so a script reading it does not take an error for
	// log text.
	EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// Options of every command.

TEST(CtlCommon, HelpAndVersion)
{
	// Run without the simulator: neither the version nor the help may depend on a driver.
	ipcmtest::Result r = ctl_alone({"--version"});
	EXPECT_EQ(r.status, 0);
	// rfind() with position 0 can match at the very start and nowhere else, which makes it a test
	// for a prefix.
	EXPECT_EQ(r.out.rfind("ipcmctl (ipcm) ", 0), 0u) << r.out;
	// The first newline is also the last character, so the version is exactly one line.
	EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;

	r = ctl_alone({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("Usage: ipcmctl ", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("Exit status: 0 success, 1 the operation failed, 2 the command line"),
	          std::string::npos)
	    << r.out;

	for (const char *c : {"info", "log", "send", "monitor", "decode"}) {
		r = ctl_alone({c, "--help"});
		EXPECT_EQ(r.status, 0) << c;
		// The space after the command's name makes sure that the name ends there and that the help
		// is the command's own, not the general one.
		EXPECT_EQ(r.out.rfind(std::string("Usage: ipcmctl ") + c + " ", 0), 0u) << r.out;
		EXPECT_NE(r.out.find("--json"), std::string::npos) << r.out;
		EXPECT_EQ(r.err, "");
	}
}

// Options before the command, --quiet: the message still goes, nothing is
// shown.
TEST(CtlCommon, QuietSendShowsNothing)
{
	ipcmtest::Result r =
	    ctl({}, {"--quiet", "send", "--port", "5", "--id", "1", "--text", "hi"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	// With nothing on standard output, the simulator's trace is the proof that the message was
	// sent: exactly one descriptor passed.
	ASSERT_EQ(ipcmtest::parse_trace(r.trace).size(), 1u) << r.trace;
	expect_clean_report(r, 1);

	// Here --json stands before the command and --quiet after it, so both places are covered.
	// --quiet wins: not even the JSON is printed.
	r = ctl({}, {"--json", "info", "--quiet"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

} // namespace
