// SPDX-License-Identifier: MIT
//
// One error model: a library refusal is never the -1 of a failed system call
// (but for the two results the interface has always given as -1), and
// ipcm_last_failure() tells which call an operation failed on, whatever the
// value: an open, a driver request, a read, a write, the mapping, or the
// library's own check.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcmsim/faults.hpp"
#include "ipcmsim/simulator.hpp"
#include "sim_fixture.hpp"

namespace
{

using ipcmsim::Fault;
using ipcmsim::Node;
using ipcmsim::Simulator;

constexpr int any_err = -1;

struct FailCase {
	const char *name;
	bool core_up;                 // the port core set up before arrange()
	void (*arrange)(Simulator &); // faults, channels
	int (*act)();                 // the failing operation
	int rc;                       // its result
	int call;                     // IPCM_CALL_...
	int err;                      // the record's errno, or any_err
	ipcmsim::Config (*config)();  // the simulator's layout, or nullptr
};

void none(Simulator &) {}
void anon_open(Simulator &)
{
	ASSERT_EQ(ipcm_anon_init(), 0);
}
void msg_open(Simulator &)
{
	ASSERT_GE(ipcm_msg_init(), 0);
}

MsgData some_param()
{
	return ipcm_param_msg(3, 1, 7);
}

const FailCase cases[] = {
    // The library's own refusals: negated errno values, none of them -1.
    {"KeepBufferOffTheReceiveThread", true, anon_open, [] { return ipcm_anon_keep_buffer(); },
     -EACCES, IPCM_CALL_LIBRARY, EACCES, nullptr},
    {"LayoutWithoutSetUp", false, none,
     [] {
	     IpcmLayout l;
	     return ipcm_get_layout(&l);
     },
     -EBADF, IPCM_CALL_LIBRARY, EBADF, nullptr},
    {"SecondSetUp", true, none, [] { return ipcm_port_common_init(); }, -EBUSY, IPCM_CALL_LIBRARY,
     EBUSY, nullptr},
    {"ReleaseNull", true, none, [] { return ipcm_release_buff(nullptr); }, -EINVAL,
     IPCM_CALL_LIBRARY, EINVAL, nullptr},
    {"PackNull", true, none,
     [] {
	     MsgData m = {};
	     return ipcm_data_packed(nullptr, 1, &m);
     },
     -EFAULT, IPCM_CALL_LIBRARY, EFAULT, nullptr},
    {"AnonPortOutside", true, anon_open, [] { return ipcm_anon_send_param(255, 0, 0); }, -EINVAL,
     IPCM_CALL_LIBRARY, EINVAL, nullptr},
    {"AnonClosed", true, none, [] { return ipcm_anon_send_param(3, 0, 0); }, -EBADF,
     IPCM_CALL_LIBRARY, EBADF, nullptr},
    {"ReadInfoBeforeAnyRead", true, msg_open,
     [] {
	     MsgReadInfo i;
	     return ipcm_msg_read_info(&i);
     },
     -ENODATA, IPCM_CALL_LIBRARY, ENODATA, nullptr},
    {"SysNullRecord", true, none, [] { return _ipcm_msg_sys_send_cmd(IPCM_IOC_SYS_INFO, nullptr); },
     -EFAULT, IPCM_CALL_LIBRARY, EFAULT, nullptr},
    // The two -1s the interface keeps for a refusal of its own: only the
    // record tells them from a failed call.
    {"CommonSendNull", true, none, [] { return ipcm_common_send_msg(nullptr); }, -1,
     IPCM_CALL_LIBRARY, EFAULT, nullptr},
    {"PoolOutsideTheWindow", false, none, [] { return ipcm_port_common_init(); }, -1,
     IPCM_CALL_LIBRARY, EINVAL, [] { return ipcmsim::Config().pool(0x9F3F0000u, 0x20000u); }},
    // Failed system calls: -1, the call and its errno.
    {"CoreOpenFails", false, [](Simulator &s) { s.fail_open(Node::core, EIO); },
     [] { return ipcm_port_common_init(); }, -1, IPCM_CALL_OPEN, EIO, nullptr},
    {"MemoryOpenForbidden", false, [](Simulator &s) { s.fail_open(Node::mem, EACCES); },
     [] { return ipcm_port_common_init(); }, -1, IPCM_CALL_OPEN, EACCES, nullptr},
    {"PoolRequestNotPermitted", false,
     [](Simulator &s) { s.fail(Fault::request, IPCM_IOC_POOL_ADDR, EPERM, -1); },
     [] { return ipcm_port_common_init(); }, -1, IPCM_CALL_REQUEST, EPERM, nullptr},
    {"AnonOpenFails", true, [](Simulator &s) { s.fail_open(Node::anon, ENODEV); },
     [] { return ipcm_anon_init(); }, -1, IPCM_CALL_OPEN, ENODEV, nullptr},
    {"MsgOpenFailsOnMemory", true, [](Simulator &s) { s.fail_open(Node::mem, EPERM); },
     [] { return ipcm_msg_init(); }, -1, IPCM_CALL_OPEN, EPERM, nullptr},
    {"NoPoolBuffer", true, [](Simulator &s) { s.exhaust_pool(); },
     [] { return ipcm_get_buff_to_pos(16); }, -1, IPCM_CALL_REQUEST, any_err, nullptr},
    {"MsgWriteRefused", true,
     [](Simulator &s) {
	     msg_open(s);
	     s.fail_write(Node::msg, -1, 1);
     },
     [] {
	     const MsgData m = some_param();
	     return ipcm_msg_write_msg(&m);
     },
     -1, IPCM_CALL_WRITE, EIO, nullptr},
    {"AnonWriteNotTaken", true,
     [](Simulator &s) {
	     anon_open(s);
	     s.fail_write(Node::anon, 1, 1);
     },
     [] { return ipcm_anon_send_param(3, 1, 7); }, 1, IPCM_CALL_WRITE, 0, nullptr},
    {"MsgReadFails", true,
     [](Simulator &s) {
	     msg_open(s);
	     s.fail_next_read(Node::msg, EIO);
     },
     [] {
	     MsgData m;
	     return ipcm_msg_read_msg(&m);
     },
     -1, IPCM_CALL_READ, EIO, nullptr},
};

// Writes a record that no case expects, so that each case shows its own.
void plant_other_record(const FailCase &c)
{
	if (c.call == IPCM_CALL_LIBRARY && c.err == EFAULT) {
		ASSERT_EQ(ipcm_log_printf(0, "x"), -EINVAL);
	} else {
		ASSERT_EQ(ipcm_msg_read_info(nullptr), -EFAULT);
	}
}

class Failure : public testing::TestWithParam<FailCase>
{
protected:
	void TearDown() override
	{
		ipcm_anon_uninit();
		ipcm_msg_uninit();
		ipcm_port_common_uninit();
		ipcm_set_log_level(3);
	}
};

TEST_P(Failure, ResultAndRecordTellTheFailedCall)
{
	const FailCase &c = GetParam();
	Simulator sim(c.config ? c.config() : ipcmsim::Config());
	ipcm_set_log_level(0);
	if (c.core_up) {
		ASSERT_GE(ipcm_port_common_init(), 0);
	}
	ASSERT_NO_FATAL_FAILURE(c.arrange(sim));
	ASSERT_NO_FATAL_FAILURE(plant_other_record(c));

	errno = 0;
	const int rc = c.act();
	const int err = errno;
	const IpcmFailure f = ipcm_last_failure();

	EXPECT_EQ(rc, c.rc);
	EXPECT_EQ(f.call, c.call);
	if (c.err != any_err) {
		EXPECT_EQ(f.err, c.err);
	}
	if (c.call == IPCM_CALL_LIBRARY && c.rc != -1) {
		EXPECT_NE(rc, -1) << "a refusal of the library's own reads as a failed call";
	}
	if (c.call != IPCM_CALL_LIBRARY && c.err > 0) {
		EXPECT_EQ(err, c.err) << "errno is not the failed call's";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<FailCase> &i) { return i.param.name; });

class FailureRecord : public ipcmtest::PortCoreTest
{
};

TEST_F(FailureRecord, ASuccessLeavesItAndEachThreadHasItsOwn)
{
	ipcm_set_log_level(0);
	sim.fail(Fault::request, IPCM_IOC_GET_BUFF, EPERM, 1);
	ASSERT_EQ(ipcm_get_buff_to_pos(16), -1);

	// Calls that succeed, the set-up's own included, leave the record.
	const int pos = ipcm_get_buff_to_pos(16);
	ASSERT_GE(pos, 0);
	EXPECT_EQ(ipcm_release_buff_by_pos(pos), 0);
	IpcmLayout layout;
	EXPECT_EQ(ipcm_get_layout(&layout), 0);
	IpcmFailure f = ipcm_last_failure();
	EXPECT_EQ(f.call, IPCM_CALL_REQUEST);
	EXPECT_EQ(f.err, EPERM);

	// Another thread starts with none and its failures stay its own.
	IpcmFailure before{}, after{};
	std::thread([&] {
		before = ipcm_last_failure();
		ipcm_release_buff(nullptr);
		after = ipcm_last_failure();
	}).join();
	EXPECT_EQ(before.call, IPCM_CALL_NONE);
	EXPECT_EQ(before.err, 0);
	EXPECT_EQ(after.call, IPCM_CALL_LIBRARY);
	EXPECT_EQ(after.err, EINVAL);
	f = ipcm_last_failure();
	EXPECT_EQ(f.call, IPCM_CALL_REQUEST);
	EXPECT_EQ(f.err, EPERM);
}

} // namespace
