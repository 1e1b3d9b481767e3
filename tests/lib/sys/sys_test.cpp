// SPDX-License-Identifier: MIT
//
// The system channel against the simulated driver: its opens and closes,
// the two requests, their failures, and the log buffer's address at the
// edges of the companion core's window.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "sim_fixture.hpp"

namespace
{

using ipcmsim::Config;
using ipcmsim::Node;
using ipcmsim::Request;
using ipcmsim::Simulator;
using ipcmtest::captured;
using ipcmtest::count_requests;
using ipcmtest::open_fds;

// Opens /dev/null at the number that the system node had, if it had one, so
// that a stale use of that number would hit this file.
int reuse_sys_number(const Simulator &sim)
{
	int number = -1;
	// The loop keeps the result of the last open of the system node; the number stays at -1 when
	// there was none.
	for (const Request &r : sim.requests())
		if (r.node == Node::sys && r.kind == Request::open)
			number = static_cast<int>(r.result);
	const int fd = open("/dev/null", O_RDONLY);
	// The lowest free descriptor is often the wanted number already. It must then be returned as
	// it is, because dup2 onto itself does nothing and the close after it would free the number
	// again. The caller closes whatever is returned.
	if (number < 0 || fd == number)
		return fd;
	dup2(fd, number);
	close(fd);
	return number;
}

// A pointer as "%p" prints it, quoted for a regex.
std::string ptr_re(const void *p)
{
	return ipcmtest::re_quote(ipcmtest::ptr_text(p));
}

class SysTest : public ipcmtest::CoreTest
{
protected:
	// Several tests end with the channel still open. Closing it here keeps its state from reaching
	// the next test, and after a test that has already closed it the call does nothing more. The
	// test's local simulator is already destroyed at this point.
	void TearDown() override
	{
		ipcm_sys_uninit();
		CoreTest::TearDown();
	}
};

TEST_F(SysTest, InitReturnsZeroAndKeepsOnlyTheSystemNodeOpen)
{
	Simulator sim;
	const int fds = open_fds();
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_sys_init(), 0);
	EXPECT_EQ(captured(), "");
	EXPECT_EQ(sim.open_count(Node::sys), 1);
	EXPECT_EQ(sim.open_count(Node::mem), 0) << "/dev/mem kept open";
	// open_count alone would also be 0 if /dev/mem had never been opened; the recorded request
	// shows that it was opened once and then closed.
	EXPECT_EQ(count_requests(sim, Node::mem, Request::open), 1);

	EXPECT_EQ(ipcm_sys_uninit(), 0);
	EXPECT_EQ(sim.open_count(Node::sys), 0);
	EXPECT_EQ(open_fds(), fds);

	// A second uninit closes nothing.
	const int closes = count_requests(sim, Node::sys, Request::close);
	EXPECT_EQ(ipcm_sys_uninit(), 0);
	EXPECT_EQ(count_requests(sim, Node::sys, Request::close), closes);
	EXPECT_EQ(open_fds(), fds);
}

TEST_F(SysTest, RepeatedInitUninitKeepsDescriptorCountConstant)
{
	Simulator sim;
	const int fds = open_fds();
	// A descriptor leaked on each pass would leave the final count a hundred above the baseline.
	for (int i = 0; i < 100; i++) {
		ASSERT_EQ(ipcm_sys_init(), 0) << "pass " << i;
		ASSERT_EQ(ipcm_sys_uninit(), 0);
	}
	EXPECT_EQ(open_fds(), fds);
	EXPECT_EQ(sim.open_count(Node::sys), 0);
	EXPECT_EQ(sim.open_count(Node::mem), 0);
}

struct OpenFault {
	const char *name;
	Node node;
	const char *path;
	// The system node is opened first. When that fails, /dev/mem is not tried; when /dev/mem
	// fails, the system node is already open and has to be closed again.
	bool mem_opened;
};

void PrintTo(const OpenFault &f, std::ostream *os)
{
	*os << f.name;
}

class SysOpenFault : public SysTest, public testing::WithParamInterface<OpenFault>
{
};

TEST_P(SysOpenFault, FailsWithTheOpenResultAndLeavesNothingOpen)
{
	const OpenFault &f = GetParam();
	Simulator sim;
	// The fault is set before init, and the baseline of descriptors is taken before init too, so
	// both cases must come back to the same count.
	sim.fail_open(f.node);
	const int fds = open_fds();

	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_sys_init(), -1);
	const std::string out = captured();
	EXPECT_TRUE(
	    std::regex_match(out, std::regex(ipcmtest::log_re("err", "ipcm_sys_init") + "open " +
	                                     std::string(f.path) + " fail\\. return:-1!\n")))
	    << out;
	EXPECT_EQ(sim.open_count(Node::sys), 0);
	EXPECT_EQ(sim.open_count(Node::mem), 0);
	EXPECT_EQ(count_requests(sim, Node::mem, Request::open) > 0, f.mem_opened);
	EXPECT_EQ(open_fds(), fds);

	// The channel is closed: uninit closes nothing and requests reach no one.
	const size_t before = sim.requests().size();
	// The old number now belongs to /dev/null. If the channel had kept it, the uninit below would
	// close that file, which the F_GETFD check would reveal. This comes after the descriptor count
	// above, as it opens one more.
	const int reused = reuse_sys_number(sim);
	EXPECT_EQ(ipcm_sys_uninit(), 0);
	EXPECT_NE(fcntl(reused, F_GETFD), -1) << "uninit closed a descriptor it does not own";
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_msg_sys_get_sysinfo(), -1);
	captured();
	EXPECT_EQ(sim.requests().size(), before);
	close(reused);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, SysOpenFault,
    testing::Values(OpenFault{"no_sys_node", Node::sys, "/dev/ipcm_sys", false},
                    OpenFault{"no_mem_node", Node::mem, "/dev/mem", true}),
    [](const testing::TestParamInfo<OpenFault> &i) { return std::string(i.param.name); });

TEST_F(SysTest, AfterUninitRequestsDoNotReachAReusedDescriptor)
{
	Simulator sim;
	ASSERT_EQ(ipcm_sys_init(), 0);
	ASSERT_EQ(ipcm_sys_uninit(), 0);
	const int reused = reuse_sys_number(sim);
	const size_t before = sim.requests().size();
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_msg_sys_get_sysinfo(), -1);
	// The simulator's address is just a non-null marker. It is never followed, only compared
	// afterwards to show that the refused call did not write the slot.
	void *slot = &sim;
	EXPECT_EQ(ipcm_msg_sys_get_log(&slot), -1);
	captured();
	EXPECT_EQ(slot, static_cast<void *>(&sim));
	EXPECT_EQ(sim.requests().size(), before);
	EXPECT_EQ(ipcm_sys_uninit(), 0);
	EXPECT_NE(fcntl(reused, F_GETFD), -1);
	close(reused);
}

TEST_F(SysTest, SysinfoServedLogsNothing)
{
	Simulator sim;
	// The port is not set up here: the sysinfo request needs only the system channel.
	ASSERT_EQ(ipcm_sys_init(), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_msg_sys_get_sysinfo(), 0);
	EXPECT_EQ(captured(), "");
	const auto reqs = sim.requests(IPCM_IOC_SYS_INFO);
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].node, Node::sys);
	EXPECT_EQ(reqs[0].result, 0);
}

TEST_F(SysTest, FailedRequestsPassTheirResultUp)
{
	Simulator sim;
	// With the window mapped as well, the log call can fail only because of the refused request,
	// not in the translation of an address.
	ASSERT_GE(ipcm_port_common_init(), 0);
	ASSERT_EQ(ipcm_sys_init(), 0);
	sim.fail_request(IPCM_IOC_SYS_INFO, 1);
	sim.fail_request(IPCM_IOC_SYS_LOG, 1);
	void *slot = &sim;

	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_msg_sys_get_sysinfo(), -1);
	EXPECT_EQ(ipcm_msg_sys_get_log(&slot), -1);
	const std::string out = captured();
	EXPECT_EQ(slot, static_cast<void *>(&sim)) << "slot written after a failed request";
	EXPECT_TRUE(
	    std::regex_match(out, std::regex(ipcmtest::log_re("err", "ipcm_msg_sys_get_sysinfo") +
	                                     "_ipcm_msg_sys_send_cmd "
	                                     "err\\.\n" +
	                                     ipcmtest::log_re("err", "ipcm_msg_sys_get_log") +
	                                     "_ipcm_msg_sys_send_cmd "
	                                     "err ret:-1\\.\n")))
	    << out;
}

TEST_F(SysTest, NullRecordIsRefusedBeforeAnyRequest)
{
	Simulator sim;
	// The channel is open, so the refusals below come from the null argument and not from a closed
	// channel.
	ASSERT_EQ(ipcm_sys_init(), 0);
	const size_t before = sim.requests().size();
	testing::internal::CaptureStdout();
	EXPECT_EQ(_ipcm_msg_sys_send_cmd(IPCM_IOC_SYS_INFO, nullptr), -14);
	EXPECT_EQ(ipcm_msg_sys_get_log(nullptr), -14);
	const std::string out = captured();
	EXPECT_TRUE(std::regex_match(
	    out, std::regex(ipcmtest::log_re("err", "_ipcm_msg_sys_send_cmd") +
	                    "msg is "
	                    "null\\.\n" +
	                    ipcmtest::log_re("err", "ipcm_msg_sys_get_log") + "uart is null\\.\n")))
	    << out;
	EXPECT_EQ(sim.requests().size(), before);

	// With a record the request goes through unchanged.
	MsgData reply = {};
	EXPECT_EQ(_ipcm_msg_sys_send_cmd(IPCM_IOC_SYS_INFO, &reply), 0);
	EXPECT_EQ(sim.requests(IPCM_IOC_SYS_INFO).size(), 1u);
}

TEST_F(SysTest, ReservedOperationsDoNothing)
{
	Simulator sim;
	testing::internal::CaptureStdout();
	// Called once before init and once after it: the result is 0 and nothing is logged or
	// requested, whether or not the channel is open.
	EXPECT_EQ(ipcm_msg_sys_reserved0(), 0);
	EXPECT_EQ(ipcm_msg_sys_reserved1(0xffffffffu), 0);
	ASSERT_EQ(ipcm_sys_init(), 0);
	const size_t before = sim.requests().size();
	EXPECT_EQ(ipcm_msg_sys_reserved0(), 0);
	EXPECT_EQ(ipcm_msg_sys_reserved1(7), 0);
	EXPECT_EQ(captured(), "");
	EXPECT_EQ(sim.requests().size(), before);
}

// ---- The log buffer's address, translated into the mapped window.

struct LogAddr {
	const char *name;
	uint32_t paddr;
	// Chooses the expected outcome: a translated address with the text behind it, or a null slot
	// with the refusal in err, which stays null for the cases inside.
	bool inside;
	const char *err; // regex of ipcm_get_user_addr's refusal
};

void PrintTo(const LogAddr &l, std::ostream *os)
{
	*os << l.name;
}

class SysLogAddr : public SysTest, public testing::WithParamInterface<LogAddr>
{
};

TEST_P(SysLogAddr, SlotHoldsTheUserAddressOrNull)
{
	const LogAddr &l = GetParam();
	Simulator sim(Config().log_buffer(l.paddr));
	ASSERT_GE(ipcm_port_common_init(), 0);
	ASSERT_EQ(ipcm_sys_init(), 0);
	// The text is written only when the buffer lies in the window. The case at 0x9F3FFFF0 leaves
	// 16 bytes before the window's end, enough for the 12 characters compared below.
	if (l.inside)
		sim.write_log("freertos log");

	// The slot starts out non-null, so a null afterwards shows that the call stored it.
	void *slot = &sim;
	ipcm_set_log_level(4);
	testing::internal::CaptureStdout();
	const int ret = ipcm_msg_sys_get_log(&slot);
	const std::string out = captured();
	// The level goes back to 3 before the first fatal assertion, which would otherwise leave the
	// test with debug output still on.
	ipcm_set_log_level(3);

	// The result is 0 even for an address outside the window, because the request itself
	// succeeded. A caller has to check the slot for null to notice the failed translation.
	EXPECT_EQ(ret, 0);
	char hex[16];
	snprintf(hex, sizeof(hex), "%x", l.paddr);
	std::string want = ipcmtest::log_re("info", "ipcm_msg_sys_get_log") +
	                   "get log paddr:" + std::string(hex) + "\n";
	if (l.inside) {
		ASSERT_NE(slot, nullptr);
		EXPECT_EQ(slot, ipcm_get_user_addr(l.paddr));
		EXPECT_EQ(std::memcmp(slot, "freertos log", 12), 0);
	} else {
		EXPECT_EQ(slot, nullptr);
		// The translator's refusal is logged between the info line with the physical address and
		// the debug line with the slot, so the pieces are appended in that order.
		want += ipcmtest::log_re("err", "ipcm_get_user_addr") + l.err;
	}
	want +=
	    ipcmtest::log_re("debug", "ipcm_msg_sys_get_log") + "\\*uart:" + ptr_re(slot) + "\n";
	EXPECT_TRUE(std::regex_match(out, std::regex(want))) << out;
	EXPECT_EQ(sim.requests(IPCM_IOC_SYS_LOG).size(), 1u);
}

// The default window is 0x9F000000..0x9F3FFFFF.
INSTANTIATE_TEST_SUITE_P(Edges, SysLogAddr,
                         testing::Values(LogAddr{"window_first_byte", 0x9F000000u, true, nullptr},
                                         LogAddr{"inside", 0x9F001000u, true, nullptr},
                                         LogAddr{"window_last_bytes", 0x9F3FFFF0u, true, nullptr},
                                         LogAddr{"one_below", 0x9EFFFFFFu, false,
                                                 "paddr\\(9effffff\\) invalid, min is 9f000000\n"},
                                         LogAddr{"window_end", 0x9F400000u, false,
                                                 "paddr\\(9f400000\\) invalid, max is 9f3fffff\n"}),
                         [](const testing::TestParamInfo<LogAddr> &i) {
	                         // The name becomes part of the test's name, so it may hold only
	                         // letters, digits and underscores.
	                         return std::string(i.param.name);
                         });

TEST_F(SysTest, LogAtWindowStartIsTheWindowBase)
{
	Simulator sim(Config().log_buffer(0x9F000000u));
	ASSERT_GE(ipcm_port_common_init(), 0);
	ASSERT_EQ(ipcm_sys_init(), 0);
	void *slot = nullptr;
	testing::internal::CaptureStdout();
	ASSERT_EQ(ipcm_msg_sys_get_log(&slot), 0);
	captured();
	// The window's base: pool position 0 lies pool_addr - rtos_addr + pos_offset after it.
	const Config &c = sim.config();
	// The same base is reached from the pool's side. In the default layout the pool starts
	// 0x9F200000 - 0x9F000000 = 0x200000 bytes into the window, so log and pool addresses must
	// agree on one mapping.
	EXPECT_EQ(static_cast<uint8_t *>(slot) + (c.pool_addr - c.rtos_addr) + c.pos_offset,
	          static_cast<uint8_t *>(ipcm_pos_to_addr(0)));
}

} // namespace
