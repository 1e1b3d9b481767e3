// SPDX-License-Identifier: MIT
//
// Each hot path makes the same driver calls through ipcm.hpp as through the
// C calls: the paths of the zero-cost benchmark, side by side, as the
// simulator sees them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cxx_util.hpp"
#include "zero_cost_paths.hpp"

namespace
{

using ipcmsim::Node;

struct Call {
	Node node;
	ipcmsim::Request::Kind kind;
	uint32_t code;
	bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Call &c)
{
	return os << ipcmsim::node_name(c.node) << " kind " << int(c.kind) << " code 0x" << std::hex
	          << c.code << std::dec;
}

struct Rig {
	ipcmsim::Simulator sim{ipcmsim::Config().with_console(false)};
	ipcm::Port port = std::move(*ipcm::Port::open());
	ipcm::AnonChannel anon = std::move(*ipcm::AnonChannel::open(port));
	ipcm::MsgChannel msg = std::move(*ipcm::MsgChannel::open(port));
	ipcm::MsgChannel::Reader reader = msg.reader();
};

struct PathCase {
	const char *name;
	std::function<bool(Rig &)> c, cxx;
	bool queue_first; // the companion core queues a payload before each run
};

void PrintTo(const PathCase &c, std::ostream *os)
{
	*os << c.name;
}

// The calls the program made while `path` ran, and its result.
std::vector<Call> calls_of(Rig &rig, const PathCase &c, const std::function<bool(Rig &)> &path)
{
	if (c.queue_first) {
		EXPECT_GE(rig.sim.send_buffer(Node::msg, 1, 0, "0123456789", 10), 0);
	}
	const size_t before = rig.sim.requests().size();
	EXPECT_TRUE(path(rig));
	std::vector<ipcmsim::Request> all = rig.sim.requests();
	std::vector<Call> calls;
	for (size_t i = before; i < all.size(); i++)
		calls.push_back({all[i].node, all[i].kind, all[i].code});
	return calls;
}

class SameCalls : public testing::TestWithParam<PathCase>
{
};

TEST_P(SameCalls, AsTheCCalls)
{
	Rig rig;
	const PathCase &c = GetParam();
	// A first run leaves the reader holding a buffer, as every later one.
	calls_of(rig, c, c.c);
	std::vector<Call> from_c = calls_of(rig, c, c.c);
	std::vector<Call> from_cxx = calls_of(rig, c, c.cxx);
	EXPECT_FALSE(from_c.empty());
	EXPECT_EQ(from_cxx, from_c);
	// One descriptor crossed in each run: queued and read, or sent.
	EXPECT_EQ(rig.sim.descriptors().size(), 3u);
	rig.msg.close();
	cxxtest::expect_pool_clean(rig.sim);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SameCalls,
    testing::Values(PathCase{"SendParam", [](Rig &) { return zc::c_send_param(7); },
                             [](Rig &r) { return zc::cxx_send_param(r.anon, 7); }, false},
                    PathCase{"SendBuffer", [](Rig &) { return zc::c_send_buffer(48); },
                             [](Rig &r) { return zc::cxx_send_buffer(r.port, r.anon, 48); }, false},
                    PathCase{"ReadMsg", [](Rig &) { return zc::c_read_msg(); },
                             [](Rig &r) { return zc::cxx_read_msg(r.msg); }, true},
                    PathCase{"ReadPiece", [](Rig &) { return zc::c_read_piece(64); },
                             [](Rig &r) { return zc::cxx_read_piece(r.reader, 64); }, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
