// SPDX-License-Identifier: MIT
//
// ipcmctl send under the runner: the descriptor that crosses, the line the
// tool shows, and the buffer of a send the driver refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ctl_util.hpp"

namespace
{

using ctltest::ctl;
using ctltest::expect_clean_report;
using ctltest::json_lines;

// Runs the tool's send command once per table entry under the runner and judges each run from
// outside, by exit status, output, trace and pool report. One suite covers sends that succeed, the
// other sends that fail. A case's arguments follow "send" into ctl(), which adds --strict; the
// trace then gives the crossings, standard error the pool accounts and standard output the line
// shown. Expected values sit beside the arguments that cause them, so a change to one side of a
// case needs the other changed too.
struct SendCase {
	// Ends up in the gtest test name, so it must be unique in its table and hold only letters,
	// digits and underscores.
	const char *name;
	std::vector<std::string> args; // after "send"
	std::string node;              // in the trace
	unsigned port, msg_id;
	// Chooses which expectations apply: true compares param and ignores payload, false the
	// reverse.
	bool is_param;
	uint32_t param;
	// Raw bytes, which may include NULs; such cases build the string with an explicit length.
	std::string payload;
	// Compared with the whole of standard output, so a hex dump's extra lines belong here; the
	// test adds the final newline.
	std::string text; // the text form of the line shown
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SendCase.
void PrintTo(const SendCase &c, std::ostream *os)
{
	*os << c.name;
}

// The bool selects the JSON form. gtest builds a new fixture for each test, so tests don't share a
// scratch_.
class CtlSend : public testing::TestWithParam<std::tuple<SendCase, bool>>
{
protected:
	ipcmtest::Scratch scratch_;
};

TEST_P(CtlSend, OneDescriptorCrossesAndIsShown)
{
	const auto &[c, json] = GetParam();
	std::vector<std::string> args = {"send"};
	// Copied because the case is const and the loop below rewrites elements in place.
	args.insert(args.end(), c.args.begin(), c.args.end());
	for (std::string &a : args) // a file of the case's payload
		if (a == "FILE") {
			a = scratch_.file("payload");
			FILE *f = std::fopen(a.c_str(), "w");
			ASSERT_NE(f, nullptr);
			std::fwrite(c.payload.data(), 1, c.payload.size(), f);
			// Closing writes out the stdio buffer, which must happen before ctl() starts the tool
			// that reads the file.
			std::fclose(f);
		}
	if (json)
		args.push_back("--json");
	ipcmtest::Result r = ctl({}, args);
	ASSERT_EQ(r.status, 0) << r.out << r.err;

	std::vector<ipcmtest::Crossing> all = ipcmtest::parse_trace(r.trace);
	// Fatal on a mismatch, because all[0] is read next.
	ASSERT_EQ(all.size(), 1u) << r.trace;
	const ipcmtest::Crossing &d = all[0];
	EXPECT_TRUE(d.to_rtos);
	EXPECT_EQ(d.node, c.node);
	EXPECT_EQ(d.port, c.port);
	EXPECT_EQ(d.msg_id, c.msg_id);
	EXPECT_EQ(d.is_param, c.is_param);
	if (c.is_param) {
		EXPECT_EQ(d.param, c.param);
	} else {
		EXPECT_TRUE(d.flushed) << "payload not flushed before its descriptor was sent";
		EXPECT_TRUE(d.has_payload);
		EXPECT_EQ(d.payload, c.payload);
	}
	// The companion core returned the buffer it received.
	expect_clean_report(r, c.is_param ? 0 : 1);

	if (!json) {
		EXPECT_EQ(r.out, c.text + "\n");
		return;
	}
	std::vector<ctltest::JsonObject> v = json_lines(r.out);
	ASSERT_EQ(v.size(), 1u) << r.out;
	// Not const, since operator[] on a map inserts a missing key. An absent field therefore reads
	// as "" and fails its comparison. Numbers arrive as text, hence std::to_string on the expected
	// side.
	ctltest::JsonObject &o = v[0];
	EXPECT_EQ(o["event"], "sent");
	EXPECT_EQ(o["channel"], c.node == "ipcm_anon" ? "anon" : "msg");
	EXPECT_EQ(o["node"], o["channel"]);
	EXPECT_EQ(o["direction"], "out");
	EXPECT_EQ(o["port"], std::to_string(c.port));
	EXPECT_EQ(o["msg_id"], std::to_string(c.msg_id));
	EXPECT_EQ(o["kind"], c.is_param ? "param" : "buffer");
	EXPECT_EQ(o["reserved"], "0");
	if (c.is_param) {
		EXPECT_EQ(o["param"], std::to_string(c.param));
		// Absence has to be tested with count(), as o["payload"] would create the key.
		EXPECT_EQ(o.count("payload"), 0u);
	} else {
		// The position comes from the trace, so the tool's output must agree with the descriptor
		// that really crossed.
		EXPECT_EQ(o["pos"], std::to_string(d.pos));
		EXPECT_EQ(o["len"], std::to_string(c.payload.size()));
		std::string hex;
		// unsigned char matters: where char is signed, 0xff would be widened to a negative int and
		// no longer format as two digits. JSON shows text payloads in hex as well, so "hi" becomes
		// 6869.
		for (unsigned char b : c.payload) {
			char two[3];
			std::snprintf(two, sizeof two, "%02x", b);
			hex += two;
		}
		EXPECT_EQ(o["payload"], hex);
	}
}

// One string serves as argument, expected payload and part of the expected line.
const std::string x4095(4095, 'x');

// Combine pairs each of the 8 cases with both output forms, giving 16 tests. Cases without
// --channel expect the ipcm_anon node. "00 ff:41" yields three bytes whether split by a space or a
// colon, and its expected string needs the length 3 because it starts with a NUL. A param of -1
// crosses as 0xffffffff, shown as 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Messages, CtlSend,
    testing::Combine(
        testing::Values(
            SendCase{"TextHi",
                     {"--port", "5", "--id", "1", "--text", "hi"},
                     "ipcm_anon",
                     5,
                     1,
                     false,
                     0,
                     "hi",
                     "sent anon port 5 msg 1 buffer pos 0x00000 len 2 text \"hi\""},
            SendCase{"ParamHighestPortAndId",
                     {"--port=254", "--id=127", "--param=0xdeadbeef"},
                     "ipcm_anon",
                     254,
                     127,
                     true,
                     0xdeadbeef,
                     "",
                     "sent anon port 254 msg 127 param 0xdeadbeef (3735928559)"},
            SendCase{"EmptyTextLowestPort",
                     {"--port", "2", "--id", "0", "--text", ""},
                     "ipcm_anon",
                     2,
                     0,
                     false,
                     0,
                     "",
                     "sent anon port 2 msg 0 buffer pos 0x00000 len 0"},
            SendCase{"LongestPayload",
                     {"--port", "9", "--id", "9", "--text", x4095},
                     "ipcm_anon",
                     9,
                     9,
                     false,
                     0,
                     x4095,
                     "sent anon port 9 msg 9 buffer pos 0x00000 len 4095 text \"" + x4095 + "\""},
            SendCase{"HexOnTheMessageChannel",
                     {"--channel", "msg", "--port", "0", "--id", "3", "--hex", "00 ff:41"},
                     "ipcm",
                     0,
                     3,
                     false,
                     0,
                     std::string("\x00\xff\x41", 3),
                     "sent msg port 0 msg 3 buffer pos 0x00000 len 3 hex\n"
                     "  0000  00 ff 41                                         |..A|"},
            // A binary payload of more than 16 bytes: two lines of dump.
            SendCase{"LongHexDump",
                     {"--port", "6", "--id", "4", "--hex", "000102030405060708090a0b0c0d0e0f4142"},
                     "ipcm_anon",
                     6,
                     4,
                     false,
                     0,
                     std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                 "\x0e\x0f\x41\x42",
                                 18),
                     "sent anon port 6 msg 4 buffer pos 0x00000 len 18 hex\n"
                     "  0000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  |................|\n"
                     "  0010  41 42                                            |AB|"},
            SendCase{"NegativeParamOnTheMessageChannel",
                     {"--channel", "msg", "--port", "255", "--id", "0", "--param", "-1"},
                     "ipcm",
                     255,
                     0,
                     true,
                     0xffffffffu,
                     "",
                     "sent msg port 255 msg 0 param 0xffffffff (4294967295)"},
            SendCase{"File",
                     {"--port", "7", "--id", "2", "--file", "FILE"},
                     "ipcm_anon",
                     7,
                     2,
                     false,
                     0,
                     "from a file\n",
                     "sent anon port 7 msg 2 buffer pos 0x00000 len 12 text \"from a "
                     "file\\n\""}),
        testing::Bool()),
    [](const auto &info) {
	    // The suffix keeps the two forms of a case apart, as in TextHiText and TextHiJson.
	    return std::string(std::get<0>(info.param).name) +
	           (std::get<1>(info.param) ? "Json" : "Text");
    });

// ---------------------------------------------------------------------------
// Sends that fail: status 1, a line naming why, nothing crossed, and no
// buffer left held.

struct FailCase {
	const char *name;
	// Options for the runner, not for ipcmctl; they inject the fault.
	std::vector<std::string> sim_options;
	std::vector<std::string> args;
	std::string err;
	// 1 when the failure comes after a buffer was taken, 0 when none was.
	unsigned long taken; // buffers taken (and returned)
};

void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

class CtlSendFails : public testing::TestWithParam<FailCase>
{
};

// The checks here don't stop the test, since none indexes into a result; one run can report
// several mismatches.
TEST_P(CtlSendFails, ReportsAndHoldsNoBuffer)
{
	const FailCase &c = GetParam();
	std::vector<std::string> args = {"send"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ipcmtest::Result r = ctl(c.sim_options, args);
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_EQ(r.out, "");
	// Searched for rather than compared whole, because the runner's report shares standard error.
	EXPECT_TRUE(ipcmtest::has_line(r.err, c.err)) << r.err;
	EXPECT_TRUE(ipcmtest::parse_trace(r.trace).empty()) << r.trace;
	expect_clean_report(r, c.taken);
}

// The same message for each channel, so a write fault can be aimed at either node.
const std::vector<std::string> hi = {"--port", "5", "--id", "1", "--text", "hi"};
const std::vector<std::string> hi_msg = {"--channel", "msg", "--port", "5",
                                         "--id",      "1",   "--text", "hi"};

// A refusal code of -16 still shows as -1. FlushRefused counts one buffer, since it was taken
// before the flush failed, while a param needs none. The 2 in NoPoolBuffer's message is the length
// of "hi".
INSTANTIATE_TEST_SUITE_P(
    Faults, CtlSendFails,
    testing::Values(FailCase{"AnonWriteRefused",
                             {"--fail-write=anon"},
                             hi,
                             "ipcmctl send: the driver refused the message (-1)",
                             1},
                    FailCase{"AnonWriteBusy",
                             {"--fail-write=anon:-16"},
                             hi,
                             "ipcmctl send: the driver refused the message (-1)",
                             1},
                    FailCase{"MsgWriteRefused",
                             {"--fail-write=msg"},
                             hi_msg,
                             "ipcmctl send: the driver refused the message (-1)",
                             1},
                    FailCase{"ParamRefused",
                             {"--fail-write=anon"},
                             {"--port", "5", "--id", "1", "--param", "7"},
                             "ipcmctl send: the driver refused the message (-1)",
                             0},
                    FailCase{"NoPoolBuffer",
                             {"--no-buffers"},
                             hi,
                             "ipcmctl send: no pool buffer for a 2-byte payload",
                             0},
                    // A payload that may not have reached memory is not sent.
                    FailCase{"FlushRefused",
                             {"--fail-request=0x40084922:1"},
                             hi,
                             "ipcmctl send: the flush of the payload failed (-1)",
                             1},
                    FailCase{"FileMissing",
                             {},
                             {"--port", "5", "--id", "1", "--file", "/nonexistent/payload"},
                             "ipcmctl send: /nonexistent/payload: No such file or directory",
                             0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
