// SPDX-License-Identifier: MIT
//
// IPCM_LOG, read when the library is loaded: the level and the destination
// of the log of an unmodified program (the sender, under the runner).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

struct EnvCase {
	const char *name;
	const char *value; // IPCM_LOG; null: unset
	bool info_on_stdout;
	bool info_on_stderr;
	const char *complaint; // a line of the library's on stderr, or null
};

void PrintTo(const EnvCase &c, std::ostream *os)
{
	*os << c.name;
}

class LogEnv : public testing::TestWithParam<EnvCase>
{
};

// The sender logs two info lines at set-up ("<info>[pool_get_param:...").
TEST_P(LogEnv, MovesOrSilencesTheLog)
{
	const EnvCase &c = GetParam();
	std::vector<std::string> env;
	if (c.value)
		env.push_back(std::string("IPCM_LOG=") + c.value);
	ipcmtest::Result r = ipcmtest::run_sim({"--strict"}, IPCM_E2E_SEND, {"hi"}, false, env);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(ipcmtest::lines_with(r.out, "<info>").size(), c.info_on_stdout ? 2u : 0u)
	    << r.out;
	EXPECT_EQ(ipcmtest::lines_with(r.err, "<info>[pool_get_param:").size(),
	          c.info_on_stderr ? 1u : 0u)
	    << r.err;
	if (c.complaint)
		EXPECT_TRUE(ipcmtest::has_line(r.err, c.complaint)) << r.err;
	else
		EXPECT_EQ(r.err.find("IPCM_LOG"), std::string::npos) << r.err;
	// The line was sent whatever became of the log.
	EXPECT_NE(r.err.find("[rtos console] hi"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogEnv,
    testing::Values(
        EnvCase{"Unset", nullptr, true, false, nullptr},
        EnvCase{"ToStderr", "stderr", false, true, nullptr},
        EnvCase{"LevelAndStderr", "3:stderr", false, true, nullptr},
        EnvCase{"ErrOnly", "1", false, false, nullptr},
        EnvCase{"ErrOnlyToStderr", "1:stderr", false, false, nullptr},
        EnvCase{"Off", "off", false, false, nullptr},
        EnvCase{"LevelThenOff", "4:off", false, false, nullptr},
        EnvCase{"ToSyslog", "syslog", false, false, nullptr},
        EnvCase{"Malformed", "loud", true, false,
                "ipcm: IPCM_LOG=loud is not LEVEL[:stderr|:syslog|:off] (LEVEL 0..4); ignored"},
        EnvCase{"BadLevel", "9:stderr", true, false,
                "ipcm: IPCM_LOG=9:stderr is not LEVEL[:stderr|:syslog|:off] (LEVEL 0..4); "
                "ignored"}),
    [](const testing::TestParamInfo<EnvCase> &i) { return std::string(i.param.name); });

} // namespace
