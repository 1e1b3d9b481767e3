// SPDX-License-Identifier: MIT
//
// Helpers shared by the tests that drive the library against the simulator:
// what reached the simulated driver, the process's open descriptors, and the
// fixtures that bring the port core (and a channel) up and take it down.
#ifndef IPCM_TESTS_CORE_UTIL_HPP
#define IPCM_TESTS_CORE_UTIL_HPP

#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_sim.hpp"

namespace coretest
{

// Requests of one kind (open, close, write, ...) that reached one node.
inline int count_requests(const ipcmsim::Simulator &sim, ipcmsim::Node node,
                          ipcmsim::Request::Kind kind)
{
	int n = 0;
	for (const ipcmsim::Request &r : sim.requests())
		n += r.node == node && r.kind == kind;
	return n;
}

// Entries of a directory, "." and ".." not counted; -1 when it cannot be read.
inline int dir_entries(const char *path)
{
	DIR *d = opendir(path);
	if (d == nullptr)
		return -1;
	int n = 0;
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

// Descriptors open in the process.
inline int open_fds()
{
	return dir_entries("/proc/self/fd") - 1; // the directory's own descriptor
}

// Positions the program returned to the pool, in order.
inline std::vector<uint32_t> releases(const ipcmsim::Simulator &sim)
{
	std::vector<uint32_t> out;
	for (const ipcmsim::Request &r : sim.requests(IPCM_IOC_RELEASE_BUFF))
		out.push_back(r.arg);
	return out;
}

inline bool released(const ipcmsim::Simulator &sim, uint32_t pos)
{
	for (uint32_t p : releases(sim))
		if (p == pos)
			return true;
	return false;
}

// Leaves the port core closed and the log level at its default after each
// test; the test makes its own simulator first.
class CoreTest : public testing::Test
{
protected:
	void TearDown() override
	{
		ipcm_port_common_uninit();
		ipcm_set_log_level(3);
	}
};

// A simulator, and the port core up for each test.
class PortCoreTest : public CoreTest
{
protected:
	PortCoreTest() = default;
	explicit PortCoreTest(const ipcmsim::Config &cfg) : sim(cfg) {}

	void SetUp() override { ASSERT_GE(ipcm_port_common_init(), 0); }

	ipcmsim::Simulator sim;
};

// The port core up and the anonymous channel open for each test.
class AnonChannelTest : public PortCoreTest
{
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(PortCoreTest::SetUp());
		ASSERT_EQ(ipcm_anon_init(), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(ipcm_anon_uninit(), 0);
		PortCoreTest::TearDown();
	}
};

} // namespace coretest

#endif // IPCM_TESTS_CORE_UTIL_HPP
