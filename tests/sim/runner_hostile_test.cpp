// SPDX-License-Identifier: MIT
//
// Programs that misbehave under the runner: a child that closes what it
// inherited, descriptors closed wholesale, descendants left behind at the
// end or at a timeout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "runner_output.hpp"

namespace
{

using ipcmtest::Result;

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

Result runner(const std::vector<std::string> &args)
{
	return ipcmtest::run_program(ipcmtest::runner_path(), args);
}

} // namespace

// The parent's channel lives on after a forked child closed its copies.
TEST(RunnerHostile, AChildsCloseLeavesTheParentsChannel)
{
	Result r = runner({"--echo=anon", "--strict", "--", FORK_CLOSE});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "fork_close: send 0, echo arrived")) << r.out << r.err;
}

// Descriptors closed wholesale at start: the interposer's connection is
// not the program's to close; closed behind its back, the device calls
// fail at once, saying why.
TEST(RunnerHostile, ClosingEveryDescriptor)
{
	for (const char *how : {"libc", "range"}) {
		Result r = runner({"--", SIM_PROBE, "close-all", how});
		EXPECT_EQ(r.status, 0) << how << "\n" << r.out << r.err;
		EXPECT_TRUE(contains(r.out, "close-all ok")) << how << "\n" << r.out;
	}
	Result r = runner({"--", SIM_PROBE, "close-all", "raw"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "FAIL open core (errno 5)")) << r.out;
	EXPECT_TRUE(
	    contains(r.err, "ipcm_sim: the program's connection to the runner (descriptor "))
	    << r.err;
	EXPECT_TRUE(contains(r.err, "is gone: it is closed; its device calls fail with EIO"))
	    << r.err;
}
