// SPDX-License-Identifier: MIT
//
// The diagnostic log: the level, its gates and the exact line format, both
// for lines written by the library and for the logging statements themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "ipcm.h"
#include "ipcm/log.hpp"
#include "log_lines.hpp"

namespace
{

using ipcmtest::captured;

// The source lines of a logging statement in a library source file: from the
// first line containing `text` after the line containing `after`, to the line
// that ends the statement. A compiler may give any of them as the statement's
// line; {0, 0} when not found.
struct Lines {
	int first, last;
};

Lines statement_lines(const char *file, const std::string &after, const std::string &text)
{
	std::ifstream in(std::string(IPCM_LIB_SOURCE_DIR) + "/" + file);
	std::string line;
	bool seen = false;
	int first = 0;
	for (int n = 1; std::getline(in, line); n++) {
		if (!seen) {
			seen = line.find(after) != std::string::npos;
			continue;
		}
		if (first == 0 && line.find(text) != std::string::npos)
			first = n;
		if (first != 0 && line.find(");") != std::string::npos)
			return {first, n};
	}
	return {0, 0};
}

// True when `line` is "<prefix>[func:N]msg" with N within `lines`.
bool line_is(const std::string &line, const std::string &prefix, const std::string &func,
             Lines lines, const std::string &msg)
{
	const std::string head = prefix + "[" + func + ":";
	if (line.compare(0, head.size(), head) != 0)
		return false;
	size_t end = line.find(']', head.size());
	if (end == std::string::npos)
		return false;
	const int n = std::atoi(line.substr(head.size(), end - head.size()).c_str());
	return n != 0 && n >= lines.first && n <= lines.last && line.substr(end + 1) == msg;
}

// Runs before any other test of the program changes the level.
TEST(LogInitial, LevelStartsAtThreeShowingInfoNotDebug)
{
	EXPECT_EQ(ipcm_get_log_level(), 3);
	EXPECT_EQ(ipcm_log_is_debug(), 0);
	testing::internal::CaptureStdout();
	ipcm_info("shown\n");
	ipcm_debug("hidden\n");
	EXPECT_EQ(captured(), "<info>[TestBody:" + std::to_string(__LINE__ - 2) + "]shown\n");
}

class LogTest : public testing::Test
{
protected:
	void TearDown() override { ipcm_set_log_level(3); }
};

struct Gate {
	int level;
	bool err, warn, info, debug;
};

void PrintTo(const Gate &g, std::ostream *os)
{
	*os << "level " << g.level;
}

class LogGate : public LogTest, public testing::WithParamInterface<Gate>
{
};

// One line of each level, written by library operations that need no driver.
TEST_P(LogGate, LibraryLinesFollowTheLevel)
{
	const Gate g = GetParam();
	static const proc_entry none[1] = {};
	const proc_info table = {7, 0, none};

	ipcm_set_log_level(g.level);
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_release_buff(nullptr), -22);
	EXPECT_EQ(port_get_msg_fn(1, &table), nullptr);
	pool_get_param();
	ipcm_release_buff_by_pos(5);
	const std::string out = captured();

	struct Want {
		bool shown;
		const char *prefix, *func, *text, *msg;
	};
	const Want wants[] = {
	    {g.err, "<err>", "ipcm_release_buff", "data is null", "data is null.\n"},
	    {g.warn, "<warning>", "port_get_msg_fn", "not register func",
	     "msg_id:1 not register func, port id:7\n"},
	    {g.info, "<info>", "pool_get_param",
	     "ipcm_pool_addr=", "ipcm_pool_addr= 0x0, size = 0x0\n"},
	    {g.debug, "<debug>", "ipcm_release_buff_by_pos", "release buff pos",
	     "release buff pos(5)\n"},
	};
	std::vector<std::string> lines;
	for (size_t start = 0; start < out.size();) {
		size_t nl = out.find('\n', start);
		size_t end = nl == std::string::npos ? out.size() : nl + 1;
		lines.push_back(out.substr(start, end - start));
		start = end;
	}
	size_t i = 0;
	for (const Want &w : wants) {
		if (!w.shown)
			continue;
		const Lines at =
		    statement_lines("ipcm_port.cpp", std::string(w.func) + "(", w.text);
		ASSERT_NE(at.first, 0) << w.func;
		ASSERT_LT(i, lines.size()) << "missing: " << w.msg;
		EXPECT_TRUE(line_is(lines[i], w.prefix, w.func, at, w.msg))
		    << lines[i] << " (statement on lines " << at.first << "-" << at.last << ")";
		i++;
	}
	EXPECT_EQ(i, lines.size()) << out;
	EXPECT_EQ(ipcm_log_is_debug(), g.debug ? 1 : 0);
	EXPECT_EQ(ipcm_get_log_level(), g.level);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogGate,
    testing::Values(Gate{0, false, false, false, false}, Gate{1, true, false, false, false},
                    Gate{2, true, true, false, false}, Gate{3, true, true, true, false},
                    Gate{4, true, true, true, true}, Gate{1000, true, true, true, true},
                    Gate{-1, true, true, true, true}),
    [](const testing::TestParamInfo<Gate> &info) {
	    return info.param.level < 0 ? std::string("minus1") : std::to_string(info.param.level);
    });

TEST_F(LogTest, MinusOneReadsAsTheLargestUnsignedLevel)
{
	ipcm_set_log_level(-1);
	EXPECT_EQ(static_cast<uint32_t>(ipcm_get_log_level()), 4294967295u);
	EXPECT_EQ(ipcm_get_log_level(), -1);
	EXPECT_EQ(ipcm_log_is_debug(), 1);
}

// The statement names its own function and line, substitutes them first and
// adds nothing around the message.
TEST_F(LogTest, LineIsPrefixBracketedFunctionAndLineThenMessage)
{
	ipcm_set_log_level(4);
	testing::internal::CaptureStdout();
	const int line = __LINE__ + 1;
	ipcm_err("a=%d b=%s", 12, "x");
	ipcm_warn("%u%%\n", 7u);
	ipcm_debug("\n");
	const std::string l = std::to_string(line);
	const std::string l1 = std::to_string(line + 1);
	const std::string l2 = std::to_string(line + 2);
	EXPECT_EQ(captured(), "<err>[TestBody:" + l + "]a=12 b=x" + "<warning>[TestBody:" + l1 +
	                          "]7%\n" + "<debug>[TestBody:" + l2 + "]\n");
}

// Behind a closed gate nothing is formatted: the arguments are not even
// evaluated.
TEST_F(LogTest, ClosedGateEvaluatesNothing)
{
	int evaluated = 0;
	ipcm_set_log_level(3);
	testing::internal::CaptureStdout();
	ipcm_debug("%d\n", ++evaluated);
	ipcm_set_log_level(0);
	ipcm_err("%d\n", ++evaluated);
	EXPECT_EQ(captured(), "");
	EXPECT_EQ(evaluated, 0);
}

} // namespace
