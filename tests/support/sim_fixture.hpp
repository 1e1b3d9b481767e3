// SPDX-License-Identifier: MIT
//
// Fixtures and probes of the tests that drive the library against the
// in-process simulator: what reached the simulated driver, the process's
// open descriptors, and the fixtures that bring the port core (and a
// channel) up and take it down. Header-only: only programs that link the
// in-process simulator include it.
#ifndef IPCM_TESTS_SUPPORT_SIM_FIXTURE_HPP
#define IPCM_TESTS_SUPPORT_SIM_FIXTURE_HPP

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"

namespace ipcmtest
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

// Polls `pred` until it holds or `timeout` has passed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
	auto end = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= end)
			return pred();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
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

} // namespace ipcmtest

#endif // IPCM_TESTS_SUPPORT_SIM_FIXTURE_HPP
