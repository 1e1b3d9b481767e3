// SPDX-License-Identifier: MIT
//
// The sender of a cross build under the runner built for this machine, as
// on a developer's PC: the runner reads the sender's ELF header and gives
// it the interposer built for its architecture (beside the runner, in the
// folder named for it) and qemu-user; without that interposer it refuses
// at once, saying which one is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child.hpp"
#include "runner_output.hpp"

namespace
{

const std::string host_runner = IPCM_HOST_RUNNER;
const std::string sender = IPCM_E2E_SEND;

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

} // namespace

TEST(SendForeign, RunsUnderTheHostRunnerWithItsOwnInterposer)
{
	ipcmtest::Scratch scratch;
	std::string trace = scratch.file("trace");
	ipcmtest::Result r = ipcmtest::run(
	    {host_runner, "--strict", "--trace=" + trace, "--", sender, "hi", "there"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.err, "[rtos console] hi there\n")) << r.err;
	std::vector<ipcmtest::Crossing> sent = ipcmtest::crossings(
	    ipcmtest::parse_trace(ipcmtest::read_file(trace)), true, "ipcm_anon");
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].payload, "hi there\n");
	EXPECT_TRUE(sent[0].flushed);
	ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	EXPECT_TRUE(rep.clean) << r.err;
	EXPECT_EQ(rep.taken, 1u);
	EXPECT_EQ(rep.returned, 1u);
}

TEST(SendForeign, WithoutItsInterposerTheRunnerRefusesAtOnce)
{
	ipcmtest::Scratch scratch;
	// The host runner alone, with no folder of interposers beside it.
	std::string lone = scratch.file("ipcm_sim");
	std::filesystem::copy_file(host_runner, lone);
	std::filesystem::permissions(lone, std::filesystem::perms::owner_all);
	ipcmtest::Result r = ipcmtest::run({lone, "--", sender, "hi"});
	EXPECT_EQ(r.status, 125) << r.err;
	EXPECT_TRUE(
	    contains(r.err, "program: it needs the interposer built for " IPCM_CROSS_TRIPLE))
	    << r.err;
	EXPECT_TRUE(contains(r.err, "(target ipcm_sim_preload)")) << r.err;
	EXPECT_FALSE(contains(r.err, "[rtos console]")) << r.err;
}
