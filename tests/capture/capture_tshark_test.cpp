// SPDX-License-Identifier: MIT
//
// tshark, with the project's dissector, reads the pcapng captures the
// project writes and finds in every packet what the JSON capture of the
// same run says; its display filters select what they name. Skipped where
// tshark is not installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_util.hpp"

namespace
{

using ctltest::JsonObject;

const std::string dissector = IPCM_DISSECTOR;

bool have_tshark()
{
	static const bool have = ipcmtest::run({"tshark", "--version"}).status == 0;
	return have;
}

// tshark -r FILE with the dissector, one line per packet: the fields named,
// tab-separated. `filter` is a display filter.
std::vector<std::string> tshark_fields(const std::string &file,
                                       const std::vector<std::string> &fields,
                                       const std::string &filter = "")
{
	std::vector<std::string> argv = {"tshark", "-n", "-X", "lua_script:" + dissector,
	                                 "-r",     file, "-T", "fields"};
	for (const std::string &f : fields) {
		argv.push_back("-e");
		argv.push_back(f);
	}
	if (!filter.empty()) {
		argv.push_back("-Y");
		argv.push_back(filter);
	}
	ipcmtest::Result r = ipcmtest::run(argv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("Lua: Error"), std::string::npos) << r.err;
	return ctltest::split_lines(r.out);
}

// A text field as tshark prints it: tab, newline and carriage return
// escaped, every other byte as it is.
std::string tshark_text(const std::string &s)
{
	std::string out;
	for (char c : s)
		out += c == '\t'   ? "\\t"
		       : c == '\n' ? "\\n"
		       : c == '\r' ? "\\r"
		                   : std::string(1, c);
	return out;
}

const std::vector<std::string> fields = {"ipcm.node", "ipcm.direction", "ipcm.port",  "ipcm.msg_id",
                                         "ipcm.type", "ipcm.len",       "ipcm.param", "ipcm.text"};

// The same fields from a JSON capture's line.
std::string expected_fields(const JsonObject &o)
{
	auto get = [&o](const char *k) { return o.count(k) ? o.at(k) : std::string(); };
	return get("node") + "\t" + get("direction") + "\t" + get("port") + "\t" + get("msg_id") +
	       "\t" + get("kind") + "\t" + get("len") + "\t" + get("param") + "\t" +
	       tshark_text(get("text"));
}

std::vector<std::string> expected_fields(const std::string &jsonl)
{
	std::vector<std::string> v;
	for (const JsonObject &o : captest::messages(jsonl))
		v.push_back(expected_fields(o));
	return v;
}

// The frame numbers of the JSON capture's messages that have a text, the
// frames a filter on ipcm.text is to select.
std::vector<std::string> frames_with_text(const std::string &jsonl)
{
	std::vector<std::string> v;
	size_t n = 0;
	for (const JsonObject &o : captest::messages(jsonl)) {
		n++;
		if (o.count("text"))
			v.push_back(std::to_string(n));
	}
	return v;
}

class CaptureTshark : public testing::Test
{
protected:
	// anon-all under the simulator, its capture as JSON lines and converted.
	static void SetUpTestSuite()
	{
		if (!have_tshark())
			return;
		scratch_ = new ipcmtest::Scratch;
		jsonl_ = scratch_->file("anon-all.jsonl");
		pcapng_ = scratch_->file("anon-all.pcapng");
		ipcmtest::Result r =
		    captest::traced(jsonl_, "jsonl", captest::anon_all_sim, captest::exercise_path,
		                    captest::anon_all_args);
		ASSERT_EQ(r.status, 0) << r.err;
		r = ctltest::ctl_alone({"convert", jsonl_, pcapng_});
		ASSERT_EQ(r.status, 0) << r.err;
	}
	static void TearDownTestSuite() { delete scratch_; }
	void SetUp() override
	{
		if (!have_tshark())
			GTEST_SKIP() << "tshark is not installed";
	}
	static ipcmtest::Scratch *scratch_;
	static std::string jsonl_, pcapng_;
};

ipcmtest::Scratch *CaptureTshark::scratch_ = nullptr;
std::string CaptureTshark::jsonl_, CaptureTshark::pcapng_;

TEST_F(CaptureTshark, AnonAllGivesEveryMessageAsTheJsonCaptureSaysIt)
{
	const std::vector<std::string> want = expected_fields(captest::bytes_of(jsonl_));
	ASSERT_GT(want.size(), 100u);
	const std::vector<std::string> got = tshark_fields(pcapng_, fields);
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++)
		ASSERT_EQ(got[i], want[i]) << "packet " << i + 1;
}

TEST_F(CaptureTshark, DisplayFilterSelectsExactlyThePort2Buffers)
{
	std::vector<std::string> want;
	std::vector<JsonObject> m = captest::messages(captest::bytes_of(jsonl_));
	for (size_t i = 0; i < m.size(); i++)
		if (m[i]["port"] == "2" && m[i]["kind"] == "buffer")
			want.push_back(std::to_string(i + 1));
	ASSERT_FALSE(want.empty());
	ASSERT_LT(want.size(), m.size());
	EXPECT_EQ(
	    tshark_fields(pcapng_, {"frame.number"}, "ipcm.port == 2 && ipcm.type == \"buffer\""),
	    want);
}

// The payload bytes and the wall-clock time of each packet: start_utc plus
// time_us.
TEST_F(CaptureTshark, PayloadsAndTimesAreTheCaptures)
{
	std::string text = captest::bytes_of(jsonl_);
	std::vector<JsonObject> lines = ctltest::json_lines(text);
	ASSERT_GT(lines.size(), 1u);
	std::vector<std::string> got = tshark_fields(pcapng_, {"ipcm.payload", "frame.time_epoch"});
	ASSERT_EQ(got.size() + 1, lines.size());
	// The start as tshark gives it for a packet at time_us 0.
	ipcmtest::Scratch s;
	const std::string one = s.file("one.jsonl"), one_p = s.file("one.pcapng");
	captest::write_bytes(one, text.substr(0, text.find('\n') + 1) +
	                              "{\"time_us\":0,\"node\":\"anon\",\"direction\":\"in\","
	                              "\"descriptor\":\"0781000001000000\"}\n");
	ASSERT_EQ(ctltest::ctl_alone({"convert", one, one_p}).status, 0);
	std::vector<std::string> start = tshark_fields(one_p, {"frame.time_epoch"});
	ASSERT_EQ(start.size(), 1u);
	const long double t0 = std::stold(start[0]);
	for (size_t i = 0; i < got.size(); i++) {
		const JsonObject &o = lines[i + 1];
		const size_t tab = got[i].find('\t');
		ASSERT_NE(tab, std::string::npos) << got[i];
		EXPECT_EQ(got[i].substr(0, tab), o.count("payload") ? o.at("payload") : "") << i;
		const long double us = (std::stold(got[i].substr(tab + 1)) - t0) * 1e6L;
		EXPECT_NEAR(double(us), double(std::stoul(o.at("time_us"))), 1.0) << i;
	}
}

struct Producer {
	const char *name;
	// Writes a pcapng capture to the file given; the run's result.
	ipcmtest::Result (*write)(const std::string &);
};

void PrintTo(const Producer &c, std::ostream *os)
{
	*os << c.name;
}

class CaptureTsharkDirect : public testing::TestWithParam<Producer>
{
};

// What the runner and ipcmctl record write as pcapng themselves reads in
// tshark as its conversion to JSON lines says.
TEST_P(CaptureTsharkDirect, ReadsAsItsJsonConversion)
{
	if (!have_tshark())
		GTEST_SKIP() << "tshark is not installed";
	ipcmtest::Scratch s;
	const std::string p = s.file("c.pcapng"), j = s.file("c.jsonl");
	ipcmtest::Result r = GetParam().write(p);
	ASSERT_EQ(r.status, 0) << r.err;
	r = ctltest::ctl_alone({"convert", p, j});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::vector<std::string> want = expected_fields(captest::bytes_of(j));
	ASSERT_GE(want.size(), 3u);
	EXPECT_EQ(tshark_fields(p, fields), want);
	EXPECT_EQ(tshark_fields(p, {"frame.number"}, "ipcm.text"),
	          frames_with_text(captest::bytes_of(j)));
}

// The Info column: one line of tshark's summary per packet, the text quoted
// with its newlines, tabs, quotes and backslashes escaped; an empty payload
// has the text field, as its JSON line has "text":"".
TEST(CaptureTsharkInfo, OneLinePerPacketAndATextFieldWhereJsonHasOne)
{
	if (!have_tshark())
		GTEST_SKIP() << "tshark is not installed";
	const std::string header =
	    "{\"format\":\"ipcm-capture\",\"version\":2,\"tool\":\"test\",\"start_utc\":"
	    "\"2026-12-18T23:24:02.123456Z\",\"window_addr\":2667577344,\"window_size\":4194304,"
	    "\"pool_addr\":2669674496,\"pool_size\":1048576,\"pos_offset\":256}\n";
	const struct {
		const char *descriptor, *payload, *info_end;
	} packets[] = {
	    {"0200000000003000", "68690a", "port 2 msg 0 buffer pos 0x00000 len 3 \"hi\\n\""},
	    {"0500000040000000", "", "port 5 msg 0 buffer pos 0x00040 len 0 \"\""},
	    {"0600000040005000", "5c22090d0a",
	     "port 6 msg 0 buffer pos 0x00040 len 5 "
	     "\"\\\\\\\"\\t\\r\\n\""},
	    {"0700000040002000", "00ff", "port 7 msg 0 buffer pos 0x00040 len 2"},
	};
	std::string jsonl = header;
	int t = 10;
	for (const auto &p : packets)
		jsonl += "{\"time_us\":" + std::to_string(t++) +
		         ",\"node\":\"anon\",\"direction\":\"out\",\"descriptor\":\"" +
		         p.descriptor + "\",\"payload\":\"" + p.payload + "\",\"flushed\":true}\n";
	ipcmtest::Scratch s;
	const std::string in = s.file("in.jsonl"), pcap = s.file("c.pcapng"),
	                  back = s.file("back.jsonl");
	captest::write_bytes(in, jsonl);
	ASSERT_EQ(ctltest::ctl_alone({"convert", in, pcap}).status, 0);
	ASSERT_EQ(ctltest::ctl_alone({"convert", pcap, back}).status, 0);

	ipcmtest::Result r =
	    ipcmtest::run({"tshark", "-n", "-X", "lua_script:" + dissector, "-r", pcap});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::vector<std::string> lines = ctltest::split_lines(r.out);
	ASSERT_EQ(lines.size(), std::size(packets)) << r.out;
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string end = packets[i].info_end;
		EXPECT_TRUE(lines[i].size() >= end.size() &&
		            lines[i].compare(lines[i].size() - end.size(), end.size(), end) == 0)
		    << lines[i] << "\n want it to end with " << end;
	}
	EXPECT_EQ(tshark_fields(pcap, {"frame.number"}, "ipcm.text"),
	          frames_with_text(captest::bytes_of(back)));
	EXPECT_EQ(tshark_fields(pcap, fields), expected_fields(captest::bytes_of(back)));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, CaptureTsharkDirect,
    testing::Values(Producer{"Runner",
                             [](const std::string &p) {
	                             return captest::traced(
	                                 p, "pcapng", {"--send=msg:7:2:param:42", "--echo=anon"},
	                                 captest::send_path, {"hello", "world"});
                             }},
                    Producer{"Record",
                             [](const std::string &p) {
	                             return ctltest::ctl(
	                                 {"--send=anon:5:1:text:hi\tthere",
	                                  "--send=anon:7:2:param:42",
	                                  "--send=anon:9:3:hex:00ff4142"},
	                                 {"record", p, "--format", "pcapng", "--count", "3"});
                             }}),
    [](const testing::TestParamInfo<Producer> &i) { return std::string(i.param.name); });

} // namespace
