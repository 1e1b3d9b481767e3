// SPDX-License-Identifier: MIT
//
// Helpers of the C++ interface's tests: pool accounts as the simulator
// keeps them, and payload bytes as text.
#ifndef IPCM_TESTS_CXX_UTIL_HPP
#define IPCM_TESTS_CXX_UTIL_HPP

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "ipcm.hpp"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

namespace cxxtest
{

// Release requests the program made for pool position `pos`.
inline int releases_of(const ipcmsim::Simulator &sim, uint32_t pos)
{
	int n = 0;
	for (const ipcmsim::Request &r : sim.requests(0x4921u))
		n += r.arg == pos;
	return n;
}

// Every buffer back in the pool, none returned twice or by a stranger.
inline void expect_pool_clean(const ipcmsim::Simulator &sim)
{
	ipcmsim::Accounts acc = sim.accounts();
	EXPECT_TRUE(acc.violations.empty()) << acc.violations.front();
	for (const auto &h : acc.held)
		EXPECT_FALSE(h.by_program) << "held by the program: pos " << h.pos;
}

inline std::string text(std::span<const std::byte> bytes)
{
	return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

inline void fill(ipcm::Buffer &b, const std::string &s)
{
	std::memcpy(b.data().data(), s.data(), s.size());
}

} // namespace cxxtest

#endif // IPCM_TESTS_CXX_UTIL_HPP
