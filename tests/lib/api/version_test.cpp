// SPDX-License-Identifier: MIT
//
// The version: the generated macros, the library's own answer at run time,
// and the tools' --version.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child.hpp"
#include "ipcm.h"
#include "ipcm_version.h"

namespace
{

TEST(Version, MacrosAndRunTimeAnswerAgreeWithTheProject)
{
	EXPECT_STREQ(IPCM_VERSION_STRING, IPCM_PROJECT_VERSION);
	EXPECT_EQ(std::to_string(IPCM_VERSION_MAJOR) + "." + std::to_string(IPCM_VERSION_MINOR) +
	              "." + std::to_string(IPCM_VERSION_PATCH),
	          IPCM_VERSION_STRING);
	ASSERT_NE(ipcm_version(), nullptr);
	EXPECT_STREQ(ipcm_version(), IPCM_VERSION_STRING);
}

struct Tool {
	const char *name;
	const char *path;
	const char *first_line;
};

void PrintTo(const Tool &t, std::ostream *os)
{
	*os << t.name;
}

class ToolVersion : public testing::TestWithParam<Tool>
{
};

// GNU style: "program (package) version" on the first line, status 0,
// nothing on standard error.
TEST_P(ToolVersion, PrintsTheVersionAndExitsZero)
{
	const Tool &t = GetParam();
	ipcmtest::Result r = ipcmtest::run_program(t.path, {"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, r.out.find('\n')), t.first_line) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolVersion,
    testing::Values(Tool{"exercise", IPCM_EXERCISE_PROGRAM,
                         "ipcm_exercise (ipcm) " IPCM_VERSION_STRING},
                    Tool{"sim", IPCM_E2E_SIM, "ipcm_sim (ipcm) " IPCM_VERSION_STRING},
                    Tool{"ctl", IPCM_CTL_PROGRAM, "ipcmctl (ipcm) " IPCM_VERSION_STRING}),
    [](const testing::TestParamInfo<Tool> &i) { return std::string(i.param.name); });

} // namespace
