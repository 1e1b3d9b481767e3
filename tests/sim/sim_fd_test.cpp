// SPDX-License-Identifier: MIT
//
// Every simulated node answers as any open file of the kernel does (the
// cases of fd_cases.hpp), with the in-process simulator and under the
// runner.
#include <gtest/gtest.h>

#include <string>

#include "fd_cases.hpp"
#include "ipcmsim/simulator.hpp"
#include "runner_output.hpp"

namespace
{

using fdcases::FdCase;
using fdcases::FdNode;

// Set only while InProcess runs; open_count() gets just the node, so it finds the simulator here
// and must not be called while this is null.
const ipcmsim::Simulator *current = nullptr;

int open_count(const FdNode &n)
{
	for (const ipcmsim::NodeInfo &i : ipcmsim::node_table)
		if (n.path == std::string(i.path))
			return current->open_count(i.node);
	// No table entry has this path.
	return -1;
}

class FdCaseTest : public ::testing::TestWithParam<int>
{
protected:
	const FdCase &c() const { return fdcases::fd_cases[GetParam()]; }
};

TEST_P(FdCaseTest, InProcess)
{
	ipcmsim::Simulator sim;
	current = &sim;
	fdcases::Env env;
	env.open_count = open_count;
	for (const FdNode &n : fdcases::fd_nodes) {
		if (c().queue_only && !n.queue)
			continue;
		// An empty string means the case passed; a failure doesn't stop the loop, so the reset
		// below is still reached.
		EXPECT_EQ(c().check(n, env), "") << c().name << " on " << n.name;
	}
	current = nullptr;
}

TEST_P(FdCaseTest, UnderTheRunner)
{
	// The probe loops over the nodes itself, with an Env whose open_count is left unset.
	ipcmtest::Result r = ipcmtest::run_sim({}, SIM_PROBE, {"fd", c().name}, false);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("fd ok"), std::string::npos) << r.out << r.err;
}

// Range excludes its end, so the last index is fd_case_count - 1. Case names become test names:
// unique, only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FdCaseTest, ::testing::Range(0, fdcases::fd_case_count),
                         [](const ::testing::TestParamInfo<int> &i) {
	                         return std::string(fdcases::fd_cases[i.param].name);
                         });

} // namespace
