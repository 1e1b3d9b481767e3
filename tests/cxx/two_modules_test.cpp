// SPDX-License-Identifier: MIT
//
// Two shared objects in one process, each with its own copy of ipcm.hpp's
// inline code (hidden visibility, as a Python extension and a plug-in are
// built): the account of who uses the port core and who holds each channel
// is the library's, so neither can tear the port core down or take a
// channel over under the other.
#include <gtest/gtest.h>

#include <cerrno>

#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "sim_fixture.hpp"

extern "C" {
#define OWNER_DECLS(m)                                                                             \
	void *m##_open_port();                                                                     \
	void m##_close_port(void *);                                                               \
	void *m##_open_sys(void *);                                                                \
	int m##_sys_log_length(void *);                                                            \
	void m##_close_sys(void *);                                                                \
	void *m##_open_anon(void *, int *);                                                        \
	int m##_handled();                                                                         \
	void m##_close_anon(void *);
OWNER_DECLS(module_one)
OWNER_DECLS(module_two)
}

namespace
{

using ipcmsim::Node;

struct Module {
	const char *name;
	void *(*open_port)();
	void (*close_port)(void *);
	void *(*open_sys)(void *);
	int (*sys_log_length)(void *);
	void (*close_sys)(void *);
	void *(*open_anon)(void *, int *);
	int (*handled)();
	void (*close_anon)(void *);
};

#define OWNER_MODULE(m)                                                                            \
	Module                                                                                     \
	{                                                                                          \
#m, m##_open_port, m##_close_port, m##_open_sys, m##_sys_log_length,               \
		    m##_close_sys, m##_open_anon, m##_handled, m##_close_anon                      \
	}

const Module one = OWNER_MODULE(module_one);
const Module two = OWNER_MODULE(module_two);

// Which module opens the Port, which one the channel on it.
struct Pair {
	const char *name;
	const Module *port_owner;
	const Module *channel_owner;
};

class TwoModules : public testing::TestWithParam<Pair>
{
};

TEST_P(TwoModules, PortClosedByOneStaysUpForTheOthersChannel)
{
	const Pair &p = GetParam();
	ipcmsim::Simulator sim;
	sim.write_log("log text\n");
	void *port = p.port_owner->open_port();
	ASSERT_NE(port, nullptr);
	void *sys = p.channel_owner->open_sys(port);
	ASSERT_NE(sys, nullptr);

	p.port_owner->close_port(port);
	EXPECT_EQ(sim.open_count(Node::core), 1) << "the port core was torn down under a channel";
	EXPECT_EQ(p.channel_owner->sys_log_length(sys), 9);

	p.channel_owner->close_sys(sys);
	EXPECT_EQ(sim.open_count(Node::core), 0);
	EXPECT_EQ(sim.open_count(Node::sys), 0);
	// The account is clear: a Port opens again, from either module.
	void *again = p.channel_owner->open_port();
	EXPECT_NE(again, nullptr);
	p.channel_owner->close_port(again);
}

TEST_P(TwoModules, ChannelHeldByOneIsBusyForTheOther)
{
	const Pair &p = GetParam();
	ipcmsim::Simulator sim;
	void *port = p.port_owner->open_port();
	ASSERT_NE(port, nullptr);
	int err = 0;
	void *anon = p.port_owner->open_anon(port, &err);
	ASSERT_NE(anon, nullptr) << err;
	const int before = p.port_owner->handled();

	// The other's open is refused before it touches the channel: its
	// handler does not replace the holder's.
	EXPECT_EQ(p.channel_owner->open_anon(port, &err), nullptr);
	EXPECT_EQ(err, EBUSY);
	EXPECT_EQ(p.port_owner->open_port(), nullptr);
	sim.send_param(Node::anon, 5, 1, 42);
	EXPECT_TRUE(ipcmtest::wait_until([&] { return p.port_owner->handled() == before + 1; }))
	    << "the holder's handler did not see the message";

	p.port_owner->close_anon(anon);
	p.port_owner->close_port(port);
	EXPECT_EQ(sim.open_count(Node::anon), 0);
	EXPECT_EQ(sim.open_count(Node::core), 0);
}

const Pair pairs[] = {{"OneOpensThePortTwoTheChannel", &one, &two},
                      {"TwoOpensThePortOneTheChannel", &two, &one}};

INSTANTIATE_TEST_SUITE_P(Modules, TwoModules, testing::ValuesIn(pairs),
                         [](const testing::TestParamInfo<Pair> &i) { return i.param.name; });

} // namespace
