// SPDX-License-Identifier: MIT
//
// Port: one per process, the port core kept up while any channel opened
// from it lives; the system channel; the ipcm error category.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cxx_util.hpp"
#include "ipcm_driver.h"

namespace
{

using ipcmsim::Node;

// The second open has to fail while leaving the first Port alone: the core's open count stays at
// 1, so the refused attempt neither kept a descriptor of its own nor closed the one in use.
TEST(CxxPort, SecondLivePortIsRefusedWithoutReinitialising)
{
	// Locals are destroyed in reverse order, so a simulator declared first outlives the Ports,
	// which still close against it. The other tests keep the same order.
	ipcmsim::Simulator sim;
	ipcm::Result<ipcm::Port> first = ipcm::Port::open();
	ASSERT_TRUE(first) << first.error().message();
	EXPECT_GE(first->fd(), 0);

	ipcm::Result<ipcm::Port> second = ipcm::Port::open();
	ASSERT_FALSE(second);
	EXPECT_EQ(second.error(), ipcm::errc::busy);
	EXPECT_EQ(second.error().message(), "already open in this process");
	EXPECT_EQ(sim.open_count(Node::core), 1);

	// close() must give up the claim by itself: `first` stays in scope to the end of the test, so
	// the third open cannot rely on its destructor.
	first->close();
	EXPECT_EQ(sim.open_count(Node::core), 0);
	ipcm::Result<ipcm::Port> third = ipcm::Port::open();
	EXPECT_TRUE(third) << third.error().message();
}

// A node that cannot be opened gives the open's errno; a request the driver
// refuses gives "refused". Either way nothing stays claimed.
struct SetUpFault {
	// Becomes the last part of the test's name, so it must be unique in the table and hold only
	// letters, digits and underscores.
	const char *name;
	// A plain function pointer, so only lambdas without captures convert to it.
	void (*inject)(ipcmsim::Simulator &);
	std::error_code want;
};

class CxxPortSetUp : public testing::TestWithParam<SetUpFault>
{
};

TEST_P(CxxPortSetUp, FailedSetUpCarriesTheCauseAndLeavesNothingClaimed)
{
	ipcmsim::Simulator sim;
	// The fault has to be in place before Port::open(), which makes the calls that are to fail.
	GetParam().inject(sim);
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	ASSERT_FALSE(port);
	// Error codes are equal only within one category. Taking the default condition of both sides
	// lets ENOENT from the system category match the generic ENOENT in the table.
	EXPECT_EQ(port.error().default_error_condition(), GetParam().want.default_error_condition())
	    << port.error().message();

	// With the faults gone, a claim left behind by the failed attempt would show up here as a
	// failed open.
	sim.clear_faults();
	EXPECT_TRUE(ipcm::Port::open());
}

// A failed open must surface with its own errno, a failed request as refused whatever its errno.
// The EPERM row is the sharpest: EPERM is 1 on Linux, as is the value of refused, so only the
// category tells them apart.
const SetUpFault set_up_faults[] = {
    {"CoreMissing", [](ipcmsim::Simulator &s) { s.fail_open(Node::core); },
     std::make_error_code(std::errc::no_such_file_or_directory)},
    {"CoreForbidden", [](ipcmsim::Simulator &s) { s.fail_open(Node::core, EACCES); },
     std::make_error_code(std::errc::permission_denied)},
    {"MemoryMissing", [](ipcmsim::Simulator &s) { s.fail_open(Node::mem); },
     std::make_error_code(std::errc::no_such_file_or_directory)},
    {"PoolSizeRefused", [](ipcmsim::Simulator &s) { s.fail_request(IPCM_IOC_POOL_SIZE); },
     ipcm::errc::refused},
    // Which call failed comes from the library, not from the errno's value:
    // an open may fail with any errno, a request with one an open also gives.
    {"CoreOpenFailsWithEio", [](ipcmsim::Simulator &s) { s.fail_open(Node::core, EIO); },
     std::make_error_code(std::errc::io_error)},
    {"MemoryBusy", [](ipcmsim::Simulator &s) { s.fail_open(Node::mem, EBUSY); },
     std::make_error_code(std::errc::device_or_resource_busy)},
    {"PoolAddressNotPermitted",
     [](ipcmsim::Simulator &s) { s.fail(ipcmsim::Fault::request, IPCM_IOC_POOL_ADDR, EPERM, -1); },
     ipcm::errc::refused},
    {"WindowSizeNoSuchDevice",
     [](ipcmsim::Simulator &s) { s.fail(ipcmsim::Fault::request, IPCM_IOC_RTOS_SIZE, ENODEV, -1); },
     ipcm::errc::refused},
};

INSTANTIATE_TEST_SUITE_P(Faults, CxxPortSetUp, testing::ValuesIn(set_up_faults),
                         [](const testing::TestParamInfo<SetUpFault> &i) { return i.param.name; });

TEST(CxxPort, RefusedSetUpIsTheIpcmRefusal)
{
	ipcmsim::Simulator sim;
	sim.fail_request(IPCM_IOC_POOL_ADDR);
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	ASSERT_FALSE(port);
	// The value 1 alone would also fit EPERM, so the category's name is checked with it.
	EXPECT_EQ(port.error().value(), 1);
	EXPECT_STREQ(port.error().category().name(), "ipcm");
}

TEST(CxxPort, MovedFromPortTearsNothingDown)
{
	ipcmsim::Simulator sim;
	ipcm::Result<ipcm::Port> opened = ipcm::Port::open();
	ASSERT_TRUE(opened);
	// Ownership passes from `opened` to `a` and then to `b`. The close() on the emptied `opened`
	// in between must do nothing, which the core count of 1 confirms.
	ipcm::Port a = std::move(*opened);
	EXPECT_FALSE(opened->is_open());
	opened->close();
	ipcm::Port b = std::move(a);
	EXPECT_EQ(sim.open_count(Node::core), 1);
	EXPECT_TRUE(b.is_open());
	// Using `a` after the move is deliberate: a moved-from Port answers not_open.
	EXPECT_EQ(a.buffer(16).error(), ipcm::errc::not_open);

	// Assigning over an open Port ends it.
	b = std::move(a);
	EXPECT_FALSE(b.is_open());
	EXPECT_EQ(sim.open_count(Node::core), 0);
}

TEST(CxxPort, CoreStaysUpUntilTheLastChannelCloses)
{
	ipcmsim::Simulator sim;
	// Held in an optional so that the Port can be destroyed while both channels are still alive.
	std::optional<ipcm::Port> port;
	port.emplace(std::move(*ipcm::Port::open()));
	ipcm::Result<ipcm::MsgChannel> msg = ipcm::MsgChannel::open(*port);
	ipcm::Result<ipcm::SysChannel> sys = ipcm::SysChannel::open(*port);
	ASSERT_TRUE(msg && sys);

	port.reset();
	EXPECT_EQ(sim.open_count(Node::core), 1);
	// No Port object exists any more, yet a new one is refused: the claim lasts as long as the
	// core is up, not as long as the Port.
	EXPECT_EQ(ipcm::Port::open().error(), ipcm::errc::busy);
	ASSERT_TRUE(sim.send_buffer(Node::msg, 1, 0, "abc", 3) >= 0);
	ipcm::Result<ipcm::Received> r = msg->read();
	ASSERT_TRUE(r);
	EXPECT_EQ(cxxtest::text(r->payload()), "abc");
	// `r` lives to the end of the test, so its buffer is let go by hand before the pool is
	// checked.
	r->reset();

	// The first of two channels to close leaves the core at 1; closing the second takes it to 0.
	msg->close();
	EXPECT_EQ(sim.open_count(Node::core), 1);
	sys->close();
	EXPECT_EQ(sim.open_count(Node::core), 0);
	EXPECT_TRUE(ipcm::Port::open());
	cxxtest::expect_pool_clean(sim);
}

TEST(CxxPort, ChannelsNeedAnOpenPort)
{
	ipcmsim::Simulator sim;
	ipcm::Port port = std::move(*ipcm::Port::open());
	port.close();
	EXPECT_EQ(ipcm::AnonChannel::open(port).error(), ipcm::errc::not_open);
	// The overload with a handler is checked as well, since it must refuse a closed Port too.
	EXPECT_EQ(ipcm::AnonChannel::open(port, [](const ipcm::Message &) {}).error(),
	          ipcm::errc::not_open);
	EXPECT_EQ(ipcm::MsgChannel::open(port).error(), ipcm::errc::not_open);
	EXPECT_EQ(ipcm::SysChannel::open(port).error(), ipcm::errc::not_open);
	EXPECT_EQ(sim.open_count(Node::anon), 0);
	EXPECT_EQ(sim.open_count(Node::msg), 0);
	EXPECT_EQ(sim.open_count(Node::sys), 0);
}

TEST(CxxPort, OneChannelOfEachKind)
{
	ipcmsim::Simulator sim;
	ipcm::Port port = std::move(*ipcm::Port::open());
	auto anon = ipcm::AnonChannel::open(port);
	auto msg = ipcm::MsgChannel::open(port);
	auto sys = ipcm::SysChannel::open(port);
	ASSERT_TRUE(anon && msg && sys);
	// Busy is decided per kind: three different channels share the Port, but a second of the same
	// kind is refused. The counts of 1 below show that the refusals left the holders' nodes open.
	EXPECT_EQ(ipcm::AnonChannel::open(port).error(), ipcm::errc::busy);
	EXPECT_EQ(ipcm::MsgChannel::open(port).error(), ipcm::errc::busy);
	EXPECT_EQ(ipcm::SysChannel::open(port).error(), ipcm::errc::busy);
	EXPECT_EQ(sim.open_count(Node::anon), 1);
	EXPECT_EQ(sim.open_count(Node::msg), 1);
	EXPECT_EQ(sim.open_count(Node::sys), 1);

	// A channel closed is open to a new owner.
	msg->close();
	EXPECT_EQ(sim.open_count(Node::msg), 0);
	EXPECT_TRUE(ipcm::MsgChannel::open(port));
}

TEST(CxxPort, FailedChannelOpenCarriesTheResult)
{
	ipcmsim::Simulator sim;
	ipcm::Port port = std::move(*ipcm::Port::open());
	// Set only after the Port is open, because Port::open() fails on a missing mem node too.
	sim.fail_open(Node::mem);
	EXPECT_EQ(ipcm::MsgChannel::open(port).error(), std::errc::no_such_file_or_directory);
	EXPECT_EQ(ipcm::SysChannel::open(port).error(), std::errc::no_such_file_or_directory);
	sim.fail_open(Node::anon, EACCES);
	EXPECT_EQ(ipcm::AnonChannel::open(port).error(), std::errc::permission_denied);
	EXPECT_EQ(ipcm::AnonChannel::open(port, [](const ipcm::Message &) {}).error(),
	          std::errc::permission_denied);
	// An errno no list of open failures would name is still the open's.
	sim.fail_open(Node::anon, EIO);
	EXPECT_EQ(ipcm::AnonChannel::open(port).error(), std::errc::io_error);
	sim.fail_open(Node::sys, EINTR);
	EXPECT_EQ(ipcm::SysChannel::open(port).error(), std::errc::interrupted);
	sim.clear_faults();
	// Each channel here is a temporary that closes at the end of its statement. Success shows that
	// the failed opens above left no channel marked busy.
	EXPECT_TRUE(ipcm::MsgChannel::open(port));
	EXPECT_TRUE(ipcm::SysChannel::open(port));
	EXPECT_TRUE(ipcm::AnonChannel::open(port));
}

// ---------------------------------------------------------------------------
// System channel

TEST(CxxSys, LogBufferIsTheCompanionsTextBounded)
{
	ipcmsim::Simulator sim;
	sim.write_log("boot ok\nsecond line\n");
	ipcm::Port port = std::move(*ipcm::Port::open());
	ipcm::SysChannel sys = std::move(*ipcm::SysChannel::open(port));
	EXPECT_TRUE(sys.sysinfo());
	ipcm::Result<std::string_view> log = sys.log_buffer();
	ASSERT_TRUE(log) << log.error().message();
	EXPECT_EQ(*log, "boot ok\nsecond line\n");
	// The argument caps the length: 4 keeps the first four characters of "boot ok".
	EXPECT_EQ(*sys.log_buffer(4), "boot");
}

TEST(CxxSys, RefusedRequestsAndAnAddressBelowTheWindow)
{
	// Puts the log at 0x9EFFF000, which is 0x1000 below 0x9F000000. log_buffer() must then report
	// bad_address instead of returning a view.
	ipcmsim::Simulator sim(ipcmsim::Config().log_buffer(0x9F000000u - 0x1000u));
	ipcm::Port port = std::move(*ipcm::Port::open());
	ipcm::SysChannel sys = std::move(*ipcm::SysChannel::open(port));
	EXPECT_EQ(sys.log_buffer().error(), ipcm::errc::bad_address);

	// With the requests failing, log_buffer() changes from bad_address to refused, although the
	// log's address is still the bad one: the driver's refusal takes precedence.
	sim.fail_request(0x80084960u);
	sim.fail_request(0x80084961u);
	EXPECT_EQ(sys.sysinfo().error(), ipcm::errc::refused);
	EXPECT_EQ(sys.log_buffer().error(), ipcm::errc::refused);

	// The faults are not cleared, so not_open here shows that a closed channel is reported ahead
	// of any refusal.
	sys.close();
	EXPECT_EQ(sys.sysinfo().error(), ipcm::errc::not_open);
	EXPECT_EQ(sys.log_buffer().error(), ipcm::errc::not_open);
}

// ---------------------------------------------------------------------------
// Error category

struct ErrCase {
	ipcm::errc code;
	int value;
	const char *message;
	std::errc generic; // the std::errc it compares equal to
};

TEST(CxxErrors, EveryCodeHasItsMessageAndItsGenericEquivalent)
{
	const ErrCase cases[] = {
	    {ipcm::errc::short_transfer, EIO, "short descriptor transfer", std::errc::io_error},
	    {ipcm::errc::not_open, EBADF, "not open", std::errc::bad_file_descriptor},
	    {ipcm::errc::no_memory, ENOMEM, "out of memory", std::errc::not_enough_memory},
	    {ipcm::errc::bad_address, EFAULT, "bad address", std::errc::bad_address},
	    {ipcm::errc::busy, EBUSY, "already open in this process",
	     std::errc::device_or_resource_busy},
	    {ipcm::errc::invalid_argument, EINVAL, "invalid argument", std::errc::invalid_argument},
	    {ipcm::errc::no_data, ENODATA, "nothing read yet", std::errc::no_message_available},
	    {ipcm::errc::no_buffer, ENOBUFS, "no pool buffer available",
	     std::errc::no_buffer_space},
	    {ipcm::errc::timed_out, ETIMEDOUT, "timed out", std::errc::timed_out},
	    {ipcm::errc::would_block, EAGAIN, "nothing queued",
	     std::errc::resource_unavailable_try_again},
	};
	for (const ErrCase &c : cases) {
		std::error_code ec = c.code;
		EXPECT_EQ(ec.value(), c.value);
		// Standard categories compare by address, so the code must carry the very object that
		// category() returns.
		EXPECT_EQ(&ec.category(), &ipcm::category());
		EXPECT_EQ(ec.message(), c.message);
		EXPECT_EQ(ec, c.generic) << c.message;
		// The same errno taken through the generic category must give an equal condition, so
		// ETIMEDOUT from ipcm and ETIMEDOUT from the system satisfy the same comparison.
		EXPECT_EQ(
		    ec, std::error_code(c.value, std::generic_category()).default_error_condition())
		    << c.message;
	}
	// The driver's -1 is no errno value: it equals no std::errc.
	std::error_code refused = ipcm::errc::refused;
	// Mapping values straight to errno would turn this 1 into EPERM and make it equal
	// operation_not_permitted, so refused needs separate treatment in the category.
	EXPECT_EQ(refused.message(), "refused by the driver");
	EXPECT_NE(refused, std::errc::operation_not_permitted);
	// Values outside the list read as the system's.
	EXPECT_EQ(std::error_code(ENOENT, ipcm::category()).message(),
	          std::generic_category().message(ENOENT));
}

} // namespace
