// SPDX-License-Identifier: MIT
//
// The runner's options as its tables make them: every node and every fault
// kind in the usage text, each fault option taking a well-formed value and
// refusing a malformed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "ipcmsim/faults.hpp"
#include "ipcmsim/nodes.hpp"
#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

using ipcmsim::FaultInfo;
using ipcmsim::FaultTarget;

ipcmtest::Result runner(const std::vector<std::string> &args)
{
	return ipcmtest::run_program(ipcmtest::runner_path(), args);
}

// A well-formed value of a fault option, every part given; "" for a flag.
std::string good_value(const FaultInfo &f)
{
	std::vector<std::string> parts;
	if (f.target == FaultTarget::code)
		parts.push_back("0x4920");
	else if (f.target != FaultTarget::none)
		parts.push_back("anon");
	if (f.value)
		parts.push_back("5");
	if (f.counted)
		parts.push_back("1");
	std::string v;
	for (const std::string &p : parts)
		v += (v.empty() ? "" : ":") + p;
	return v;
}

std::string option(const FaultInfo &f, const std::string &value)
{
	return "--" + std::string(f.option) + (value.empty() ? "" : "=" + value);
}

} // namespace

TEST(SimOptions, HelpShowsEveryNodeAndEveryFaultKind)
{
	ipcmtest::Result r = runner({"--help"});
	EXPECT_EQ(r.status, 0);
	for (const ipcmsim::NodeInfo &n : ipcmsim::node_table)
		EXPECT_EQ(ipcmtest::count_prefix(r.out, "  " + std::string(n.short_name) + " "), 1)
		    << n.path << "\n"
		    << r.out;
	for (const FaultInfo &f : ipcmsim::fault_table) {
		std::string head = "  --" + std::string(f.option);
		EXPECT_EQ(ipcmtest::count_prefix(r.out, head), 1) << head << "\n" << r.out;
	}
}

TEST(SimOptions, EveryFaultOptionTakesAWellFormedValue)
{
	for (const FaultInfo &f : ipcmsim::fault_table) {
		ipcmtest::Result r = runner({option(f, good_value(f)), "--", "true"});
		EXPECT_EQ(r.status, 0) << option(f, good_value(f)) << "\n" << r.err;
	}
}

TEST(SimOptions, EveryFaultOptionRefusesAMalformedValue)
{
	for (const FaultInfo &f : ipcmsim::fault_table) {
		const std::string good = good_value(f);
		// One part too many, a word where a number goes, a node that is none.
		std::vector<std::string> bad = {good.empty() ? "1" : good + ":1"};
		if (f.value || f.counted)
			bad.push_back(good.substr(0, good.rfind(':') + 1) + "x");
		if (f.target == FaultTarget::node || f.target == FaultTarget::any_node)
			bad.push_back("bogus");
		if (f.target == FaultTarget::node) {
			bad.push_back("mem");
			bad.push_back("core"); // carries no descriptors
		}
		for (const std::string &v : bad) {
			const std::string opt = option(f, v);
			ipcmtest::Result r = runner({opt, "--", "true"});
			EXPECT_EQ(r.status, 125) << opt;
			EXPECT_EQ(
			    ipcmtest::count_prefix(r.err, "ipcm_sim: --" + std::string(f.option)),
			    1)
			    << opt << "\n"
			    << r.err;
		}
	}
}
