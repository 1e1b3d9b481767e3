// SPDX-License-Identifier: MIT
//
// A long one-way flood through the ipcm_sim runner, as a CI soak runs it:
// every message the program was told was sent reached the simulator
// (counted at both ends), and the runner's resident memory stays flat from
// the checkpoint to the end. IPCM_SOAK_MESSAGES sets the length (10^6 by
// default; the long run of the README takes 10^7).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "runner_output.hpp"

namespace
{

constexpr unsigned long checkpoint = 100000;
// Growth of the runner's resident memory allowed from the checkpoint to
// the end: allocator noise, not a record a message.
constexpr long flat_kb = 4096;

unsigned long soak_messages()
{
	const char *v = std::getenv("IPCM_SOAK_MESSAGES");
	unsigned long n = v ? std::strtoul(v, nullptr, 10) : 0;
	return n ? n : 1000000;
}

} // namespace

TEST(Soak, FloodIsCountedEndToEndAndTheRunnerStaysFlat)
{
	const unsigned long count = std::max(soak_messages(), checkpoint);
	ipcmtest::Result r = ipcmtest::run_sim(
	    {}, IPCM_FLOOD_PROGRAM, {std::to_string(count), std::to_string(checkpoint)}, false);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	// The program's count, the runner's count.
	std::smatch m;
	ASSERT_TRUE(std::regex_search(r.out, m, std::regex("flood: sent ([0-9]+)"))) << r.out;
	EXPECT_EQ(std::stoul(m[1]), count);
	ASSERT_TRUE(std::regex_search(r.err, m,
	                              std::regex("\\.\\.\\. ([0-9]+) descriptors received in all")))
	    << r.err;
	EXPECT_EQ(std::stoul(m[1]), count) << "sent by the program, not received by the runner";
	ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	EXPECT_TRUE(rep.clean) << r.err;
	// The runner's memory at the checkpoint and at the end.
	long at_checkpoint = -1, at_end = -1;
	std::regex rss("flood: runner_rss_kb ([0-9]+) (-?[0-9]+)");
	for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), rss);
	     it != std::sregex_iterator(); ++it) {
		unsigned long at = std::stoul((*it)[1]);
		long kb = std::stol((*it)[2]);
		if (at == checkpoint)
			at_checkpoint = kb;
		if (at == count)
			at_end = kb;
	}
	ASSERT_GT(at_checkpoint, 0) << r.out;
	ASSERT_GT(at_end, 0) << r.out;
	std::printf("runner resident memory: %ld kB at %lu messages, %ld kB at %lu\n",
	            at_checkpoint, checkpoint, at_end, count);
	EXPECT_LE(at_end - at_checkpoint, flat_kb)
	    << "the runner grew from " << at_checkpoint << " kB at " << checkpoint
	    << " messages to " << at_end << " kB at " << count;
}
