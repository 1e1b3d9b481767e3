// SPDX-License-Identifier: MIT
//
// The simulator's tables and its public face beyond the device calls: the
// node table as paths and words resolve through it, a fault of each kind
// planned through Simulator::fail(), a scenario played, and the output
// functions called as things happen.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"

using ipcmsim::Descriptor;
using ipcmsim::Fault;
using ipcmsim::Node;
using ipcmsim::Simulator;

TEST(SimNodes, EveryRowResolvesByPathAndWord)
{
	for (const ipcmsim::NodeInfo &n : ipcmsim::node_table) {
		const int want = int(n.node);
		EXPECT_EQ(ipcmsim::node_of_path(n.path), want) << n.path;
		for (const char *word : {n.path, n.name, n.short_name})
			EXPECT_EQ(ipcmsim::node_of_word(word), want) << word;
		EXPECT_STREQ(ipcmsim::node_name(n.node), n.name);
	}
	for (const char *other : {"/dev/ipcm_cor", "/dev/ipcm/", "ipcm_", "", "/dev/null"}) {
		EXPECT_EQ(ipcmsim::node_of_path(other), -1) << other;
		EXPECT_EQ(ipcmsim::node_of_word(other), -1) << other;
	}
	EXPECT_EQ(ipcmsim::node_of_path(nullptr), -1);
}

// Each kind of the fault table, planned through the one entry point, hits
// exactly `count` calls and then lets them through (a fault planned
// forever: three calls, then it is cleared).
struct FaultCase {
	const char *name;
	Fault kind;
	Node node;     // the node the call is made on
	uint32_t code; // the request, for Fault::request
	int value;
	int count;
	int want_errno; // of a hit call
};

class SimFail : public testing::TestWithParam<FaultCase>
{
};

// One call of the kind's sort on fd: -errno when it failed, else 0.
int call(const FaultCase &c, int fd)
{
	errno = 0;
	switch (c.kind) {
	case Fault::request:
	case Fault::no_buffers: {
		uint32_t out = 0;
		int r = c.kind == Fault::request ? ioctl(fd, c.code, &out)
		                                 : ioctl(fd, IPCM_IOC_GET_BUFF, 16);
		if (r >= 0 && c.kind == Fault::no_buffers)
			ioctl(fd, IPCM_IOC_RELEASE_BUFF, r);
		return r < 0 ? -errno : 0;
	}
	case Fault::write: {
		uint8_t b[8] = {3, 0x81, 0, 0, 1, 0, 0, 0};
		// The driver's negative result, as the kernel hands it on.
		ssize_t r = write(fd, b, 8);
		return r == -1 && errno == -c.value ? -EIO : 0;
	}
	case Fault::wait: {
		pollfd p{fd, POLLIN, 0};
		return poll(&p, 1, 0) < 0 ? -errno : 0;
	}
	case Fault::read: {
		uint8_t b[16];
		return read(fd, b, sizeof b) < 0 ? -errno : 0;
	}
	case Fault::bad_position: {
		// A hit hands out the planned position (ERANGE here); a miss a
		// buffer, returned.
		int r = ioctl(fd, IPCM_IOC_GET_BUFF, 16);
		if (r == c.value)
			return -ERANGE;
		ioctl(fd, IPCM_IOC_RELEASE_BUFF, r);
		return 0;
	}
	case Fault::open:
		break;
	}
	return 0;
}

TEST_P(SimFail, HitsCountCallsThenLetsThemThrough)
{
	const FaultCase &c = GetParam();
	Simulator sim;
	const char *path = ipcmsim::node_path(c.node);
	const uint32_t target = c.kind == Fault::request ? c.code : uint32_t(c.node);
	const int count = c.count < 0 ? 3 : c.count;
	if (c.kind == Fault::open) {
		sim.fail(c.kind, target, c.value, c.count);
		for (int i = 0; i < count; i++) {
			errno = 0;
			EXPECT_EQ(open(path, O_RDWR), -1);
			EXPECT_EQ(errno, c.want_errno);
		}
		if (c.count < 0)
			sim.clear_faults();
		int fd = open(path, O_RDWR);
		EXPECT_GE(fd, 0);
		close(fd);
		return;
	}
	int fd = open(path, O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	const bool untargeted = c.kind == Fault::no_buffers || c.kind == Fault::bad_position;
	sim.fail(c.kind, untargeted ? 0 : target, c.value, c.count);
	// A read that is not hit would wait for a descriptor: give it one.
	if (c.kind == Fault::read)
		sim.send_param(c.node, 1, 1, 7);
	for (int i = 0; i < count; i++)
		EXPECT_EQ(call(c, fd), -c.want_errno) << "call " << i;
	if (c.count < 0)
		sim.clear_faults();
	EXPECT_EQ(call(c, fd), 0) << "after " << count << " calls";
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimFail,
    testing::Values(
        FaultCase{"Open", Fault::open, Node::sys, 0, EACCES, -1, EACCES},
        FaultCase{"Request", Fault::request, Node::core, IPCM_IOC_POOL_ADDR, EIO, 2, EIO},
        FaultCase{"Write", Fault::write, Node::msg, 0, -7, 2, EIO},
        FaultCase{"Wait", Fault::wait, Node::anon, 0, EINTR, 2, EINTR},
        FaultCase{"Read", Fault::read, Node::msg, 0, EPERM, 1, EPERM},
        FaultCase{"NoBuffers", Fault::no_buffers, Node::core, 0, 0, -1, ENOMEM},
        FaultCase{"BadPosition", Fault::bad_position, Node::core, 0, 0xFFF00, 2, ERANGE}),
    [](const auto &info) { return std::string(info.param.name); });

// A scenario that answers every parameter message with its parameter + 1
// and counts what it saw.
class Answerer final : public ipcmsim::Scenario
{
public:
	void start(Simulator &sim) override
	{
		started++;
		sim.send_param(Node::msg, 4, 2, 100);
	}
	void on_receive(Simulator &sim, const Descriptor &d) override
	{
		received++;
		sim.send_param(d.node, d.port(), d.msg_id(), d.word() + 1);
	}
	void finish(std::vector<std::string> &summary,
	            std::vector<std::string> &violations) override
	{
		summary.push_back(std::to_string(received) + " answered");
		if (received == 0)
			violations.push_back("nothing answered");
	}
	int started = 0, received = 0;
};

uint32_t read_param(int fd)
{
	uint8_t b[8] = {};
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, 5000) != 1 || read(fd, b, 8) != 8)
		return 0;
	return uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
}

TEST(SimPlay, ScenarioStartsAnswersAndReports)
{
	Simulator sim;
	Answerer a;
	sim.play(a);
	EXPECT_EQ(a.started, 1);
	int fd = open(IPCM_DEV_MSG, O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(read_param(fd), 100u); // sent at the start, waiting for the open
	uint8_t b[8] = {4, 0x82, 0, 0, 41, 0, 0, 0};
	ASSERT_EQ(write(fd, b, 8), 8);
	EXPECT_EQ(read_param(fd), 42u);
	close(fd);
	std::vector<std::string> summary, violations;
	a.finish(summary, violations);
	EXPECT_EQ(summary, std::vector<std::string>{"1 answered"});
	EXPECT_TRUE(violations.empty());
}

TEST(SimOutput, TraceAndConsoleLinesAsTheyHappen)
{
	Simulator sim;
	std::vector<std::string> trace, console;
	sim.on_trace([&](const Descriptor &d) {
		trace.push_back(std::string(d.to_rtos ? ">" : "<") + std::to_string(d.port()));
	});
	sim.on_console_line([&](const std::string &l) { console.push_back(l); });
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	sim.send_param(Node::anon, 9, 1, 5);
	int pos = ioctl(core, IPCM_IOC_GET_BUFF, 3);
	ASSERT_GE(pos, 0);
	std::memcpy(sim.pool_at(uint32_t(pos)), "hi\n", 3);
	uint8_t b[8] = {2, 0, 0, 0, uint8_t(pos), uint8_t(pos >> 8), uint8_t(3 << 4), 0};
	ASSERT_EQ(write(anon, b, 8), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{"<9", ">2"}));
	EXPECT_EQ(console, std::vector<std::string>{"hi"});
	close(anon);
	close(core);
}
