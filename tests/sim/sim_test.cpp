// SPDX-License-Identifier: MIT
//
// The simulated driver and companion core, driven through the plain device
// calls (no library in between).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipcm_driver.h"
#include "ipcmsim/simulator.hpp"
#include "thread_annotations.hpp"

using ipcmsim::Config;
using ipcmsim::Node;
using ipcmsim::Simulator;

namespace
{

// Drives the simulated device nodes through plain open, ioctl, read, write, poll, select and mmap
// calls, and compares the results with what the Simulator object in the same process has recorded.
// Every test but the first constructs its Simulator before opening a node, because without one the
// device paths do not exist. The usual path of a buffer is to be taken on the core node, filled
// through pool_at(), flushed with a Range, and sent as an eight-byte descriptor on another node.
// After that accounts() tells who holds it and which rules were broken, and exit_violations() adds
// what is still held.
struct Range {
	uint32_t pos, len;
};

// Port 2, then message byte 5 with the parameter bit 0x80 clear, then the word 0x11223344 with its
// low byte first.
uint8_t desc_bytes[8] = {2, 5, 0, 0, 0x44, 0x33, 0x22, 0x11};

int get_buff(int fd, int size)
{
	return ioctl(fd, IPCM_IOC_GET_BUFF, size);
}
int release(int fd, int pos)
{
	return ioctl(fd, IPCM_IOC_RELEASE_BUFF, pos);
}

void buffer_desc(uint8_t *b, uint8_t port, uint32_t pos, uint32_t len)
{
	// The position fills the low 20 bits and the length the 12 above, so pos must stay below
	// 0x100000 and len below 4096 or they run into each other. Position 0x40 with length 16 gives
	// 0x01000040, stored as 40 00 00 01.
	uint32_t w = pos | len << 20;
	uint8_t d[8] = {
	    port, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
	std::memcpy(b, d, 8);
}

bool readable(int fd, int ms)
{
	pollfd p{fd, POLLIN, 0};
	// A timeout, an error and an event other than POLLIN all come out as false; with ms 0 this
	// only samples the present state.
	return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

} // namespace

TEST(SimNoEngine, DevicePathsFailWithEnoent)
{
	for (const char *path :
	     {IPCM_DEV_CORE, IPCM_DEV_MSG, IPCM_DEV_SYS, IPCM_DEV_ANON, IPCM_DEV_MEM}) {
		// Cleared so that an ENOENT left by the previous path cannot satisfy the check.
		errno = 0;
		EXPECT_EQ(open(path, O_RDWR), -1) << path;
		EXPECT_EQ(errno, ENOENT) << path;
	}
	// Other paths are untouched.
	int fd = open("/dev/null", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(write(fd, "x", 1), 1);
	EXPECT_EQ(close(fd), 0);
}

TEST(SimPool, PositionsAreAlignedFirstFitAndAccounted)
{
	Simulator sim(Config().offset(0x40));
	int fd = open(IPCM_DEV_CORE, O_RDWR);
	ASSERT_GE(fd, 0);
	// The sizes 10, 100 and 64 occupy 64, 128 and 64 bytes, which puts the buffers at 0, 64 and
	// 192. Positions do not include the offset: the first is 0 although the offset is 0x40.
	int a = get_buff(fd, 10);
	int b = get_buff(fd, 100);
	int c = get_buff(fd, 64);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(b, 64);
	EXPECT_EQ(c, 192);
	for (int p : {a, b, c})
		EXPECT_EQ(p % 64, 0);
	EXPECT_EQ(release(fd, b), 0);
	// The hole left by b is taken first when it fits.
	EXPECT_EQ(get_buff(fd, 128), 64);
	auto acc = sim.accounts();
	EXPECT_EQ(acc.taken, 4u);
	EXPECT_EQ(acc.returned, 1u);
	// The first, the third and the one that refilled the hole. Holding a buffer is no violation
	// while the program runs, so the violations are empty here, yet each of the three counts as
	// one at exit.
	ASSERT_EQ(acc.held.size(), 3u);
	EXPECT_TRUE(acc.held[0].by_program);
	EXPECT_TRUE(acc.violations.empty());
	EXPECT_EQ(sim.exit_violations().size(), 3u);
	close(fd);
}

TEST(SimPool, ExhaustionAndViolations)
{
	// 0x1000-byte pool, offset 0x100, 16 tail bytes: 0xef0 bytes of buffers.
	Simulator sim(
	    Config().window(0x9F000000u, 0x10000).pool(0x9F004000u, 0x1000).offset(0x100));
	int fd = open(IPCM_DEV_CORE, O_RDWR);
	ASSERT_GE(fd, 0);
	// One byte more than the room.
	EXPECT_EQ(get_buff(fd, 0xef1), -1);
	int p = get_buff(fd, 0xec0);
	EXPECT_EQ(p, 0);
	// 0x30 bytes are left, less than one aligned buffer.
	EXPECT_EQ(get_buff(fd, 1), -1);
	EXPECT_EQ(release(fd, 0), 0);
	// Position 0 was handed out and already returned, so this is a double release; 0x1234 below
	// was never handed out, so that one is foreign. Both fail with -1 and are recorded in this
	// order.
	EXPECT_EQ(release(fd, 0), -1);
	EXPECT_EQ(release(fd, 0x1234), -1);
	// The pool is empty at this point, so the refusal comes from the switch alone. Getting
	// position 0 once it is off shows that the refused request used up nothing.
	sim.exhaust_pool();
	EXPECT_EQ(get_buff(fd, 4), -1);
	sim.exhaust_pool(false);
	EXPECT_EQ(get_buff(fd, 4), 0);
	auto v = sim.accounts().violations;
	// Exactly the two bad releases: a request refused for lack of room is not a violation.
	ASSERT_EQ(v.size(), 2u);
	EXPECT_NE(v[0].find("double release"), std::string::npos) << v[0];
	EXPECT_NE(v[1].find("foreign release"), std::string::npos) << v[1];
	close(fd);
}

TEST(SimPool, OffsetOutsideThePoolGivesNoBuffer)
{
	// The offset lies past the end of the pool. In unsigned arithmetic 0x1000 - 0x2000 wraps to a
	// huge number, so a request for a single byte is enough to show that no such room is believed
	// in.
	Simulator sim(Config().pool(0x9F200000u, 0x1000).offset(0x2000));
	int fd = open(IPCM_DEV_CORE, O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(get_buff(fd, 1), -1);
	close(fd);
}

TEST(SimCore, ParametersAndCtlRequests)
{
	Simulator sim(
	    Config().window(0xA0000000u, 0x800000).pool(0xA0100000u, 0x20000).offset(0x80));
	int fd = open(IPCM_DEV_CORE, O_RDWR);
	ASSERT_GE(fd, 0);
	struct {
		uint32_t code, want;
	} table[] = {{IPCM_IOC_POOL_ADDR, 0xA0100000u},
	             {IPCM_IOC_POOL_SIZE, 0x20000},
	             {IPCM_IOC_RTOS_ADDR, 0xA0000000u},
	             {IPCM_IOC_RTOS_SIZE, 0x800000},
	             {IPCM_IOC_POS_OFFSET, 0x80}};
	for (auto &t : table) {
		uint32_t v = 0;
		EXPECT_EQ(ioctl(fd, t.code, &v), 0) << std::hex << t.code;
		EXPECT_EQ(v, t.want) << std::hex << t.code;
	}
	// An accepted control request returns its argument, so success is not 0 here; the argument 5
	// is refused with -1.
	EXPECT_EQ(ioctl(fd, IPCM_IOC_CTL_4C, 2), 2);
	EXPECT_EQ(ioctl(fd, IPCM_IOC_CTL_4D, 4), 4);
	EXPECT_EQ(ioctl(fd, IPCM_IOC_CTL_4C, 5), -1);
	auto reqs = sim.requests(IPCM_IOC_CTL_4C);
	// Refused requests are recorded too, with their argument and result.
	ASSERT_EQ(reqs.size(), 2u);
	EXPECT_EQ(reqs[0].arg, 2u);
	EXPECT_EQ(reqs[1].arg, 5u);
	EXPECT_EQ(reqs[1].result, -1);

	sim.fail_request(IPCM_IOC_POOL_SIZE, 1);
	uint32_t v = 7;
	EXPECT_EQ(ioctl(fd, IPCM_IOC_POOL_SIZE, &v), -1);
	// A failed request leaves the caller's variable alone, hence the 7 put there beforehand. The
	// fault was planned for one call, so the next one succeeds.
	EXPECT_EQ(v, 7u);
	EXPECT_EQ(ioctl(fd, IPCM_IOC_POOL_SIZE, &v), 0);
	EXPECT_EQ(ioctl(fd, 0x4999u, 0), -1);
	EXPECT_EQ(errno, ENOTTY);
	close(fd);
}

TEST(SimSys, InfoAndLogBuffer)
{
	Simulator sim(Config().log_buffer(0x9F002000u));
	int fd = open(IPCM_DEV_SYS, O_RDWR);
	ASSERT_GE(fd, 0);
	uint8_t reply[8] = {};
	EXPECT_EQ(ioctl(fd, IPCM_IOC_SYS_INFO, reply), 0);
	// Writes over the reply of the request before it; the address is then taken from the second
	// four bytes.
	EXPECT_EQ(ioctl(fd, IPCM_IOC_SYS_LOG, reply), 0);
	uint32_t addr;
	std::memcpy(&addr, reply + 4, 4);
	EXPECT_EQ(addr, 0x9F002000u);
	sim.write_log("boot done\n");
	// The string comparison also needs a zero byte right after the text in the simulated memory.
	EXPECT_STREQ(reinterpret_cast<char *>(sim.memory(addr)), "boot done\n");
	close(fd);
}

TEST(SimOpen, FaultsPerNodeAndOpenCount)
{
	struct {
		Node node;
		const char *path;
	} table[] = {{Node::core, IPCM_DEV_CORE},
	             {Node::msg, IPCM_DEV_MSG},
	             {Node::sys, IPCM_DEV_SYS},
	             {Node::anon, IPCM_DEV_ANON},
	             {Node::mem, IPCM_DEV_MEM}};
	for (auto &t : table) {
		// A new simulator for each row, so no fault or open count carries over from the node
		// tested before.
		Simulator sim;
		sim.fail_open(t.node, EACCES);
		errno = 0;
		EXPECT_EQ(open(t.path, O_RDWR), -1) << t.path;
		EXPECT_EQ(errno, EACCES) << t.path;
		for (auto &o : table) {
			if (o.node == t.node)
				continue;
			int fd = open(o.path, O_RDWR | O_CLOEXEC);
			EXPECT_GE(fd, 0) << o.path << " while " << t.path << " fails";
			// The count follows the descriptor: 1 while it is open and 0 again straight after
			// close().
			EXPECT_EQ(sim.open_count(o.node), 1);
			close(fd);
			EXPECT_EQ(sim.open_count(o.node), 0);
		}
		sim.clear_faults();
		int fd = open(t.path, O_RDWR);
		EXPECT_GE(fd, 0) << t.path;
		close(fd);
	}
}

TEST(SimWrite, ResultsPerNode)
{
	Simulator sim;
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	int msg = open(IPCM_DEV_MSG, O_RDWR);
	int core = open(IPCM_DEV_CORE, O_RDWR);
	uint8_t b[8] = {3, 0x81, 0, 0, 1, 0, 0, 0};
	// A successful write returns 0 on the anon node but 8 on msg and core, so a caller cannot use
	// one test for success on all of them.
	EXPECT_EQ(write(anon, b, 8), 0);
	EXPECT_EQ(write(msg, b, 8), 8);
	EXPECT_EQ(write(core, b, 8), 8);
	EXPECT_EQ(write(msg, b, 4), -1);
	// The value planned is what write() returns: 3 looks like a short write, while -1 further down
	// comes with errno EIO.
	sim.fail_write(Node::anon, 3, 1);
	EXPECT_EQ(write(anon, b, 8), 3);
	sim.fail_write(Node::msg, -1, 1);
	EXPECT_EQ(write(msg, b, 8), -1);
	EXPECT_EQ(errno, EIO);
	// Refused writes never reach the companion core.
	EXPECT_EQ(sim.received(Node::anon).size(), 1u);
	EXPECT_EQ(sim.received(Node::msg).size(), 1u);
	EXPECT_EQ(sim.received(Node::core).size(), 1u);
	auto d = sim.received(Node::anon)[0];
	EXPECT_EQ(d.port(), 3);
	EXPECT_TRUE(d.is_param());
	// The byte 0x81 sent above is split into the parameter bit 0x80 and the message number 1.
	EXPECT_EQ(d.msg_id(), 1);
	EXPECT_EQ(d.word(), 1u);
	close(anon);
	close(msg);
	close(core);
}

TEST(SimRead, CompanionDescriptorIsReadableWithPollAndRead)
{
	Simulator sim;
	int fd = open(IPCM_DEV_MSG, O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_FALSE(readable(fd, 0));
	sim.send_param(Node::msg, 4, 0x85, 0xdeadbeef);
	ASSERT_TRUE(readable(fd, 1000));
	uint8_t b[8];
	EXPECT_EQ(read(fd, b, 8), 8);
	// The message byte 0x85 arrives unchanged and the word 0xdeadbeef low byte first.
	uint8_t want[8] = {4, 0x85, 0, 0, 0xef, 0xbe, 0xad, 0xde};
	EXPECT_EQ(std::memcmp(b, want, 8), 0);
	EXPECT_FALSE(readable(fd, 0));

	// select sees the same readiness.
	sim.send_descriptor(Node::msg, desc_bytes);
	fd_set rs;
	FD_ZERO(&rs);
	FD_SET(fd, &rs);
	timeval tv{1, 0};
	EXPECT_EQ(select(fd + 1, &rs, nullptr, nullptr, &tv), 1);
	EXPECT_EQ(read(fd, b, 8), 8);
	EXPECT_EQ(std::memcmp(b, desc_bytes, 8), 0);

	// A short packet is a short read.
	sim.send_raw(Node::msg, "abc", 3);
	EXPECT_EQ(read(fd, b, 8), 3);
	close(fd);
}

TEST(SimRead, DescriptorsSentBeforeOpenArriveAtOpen)
{
	Simulator sim;
	// No descriptor for the anon node exists yet, so the simulator has to keep this until the open
	// below.
	sim.send_param(Node::anon, 2, 1, 42);
	int fd = open(IPCM_DEV_ANON, O_RDWR);
	ASSERT_TRUE(readable(fd, 1000));
	uint8_t b[8];
	EXPECT_EQ(read(fd, b, 8), 8);
	EXPECT_EQ(b[4], 42);
	close(fd);
}

TEST(SimRead, FaultPacketFailsOneRead)
{
	Simulator sim;
	int fd = open(IPCM_DEV_ANON, O_RDWR);
	sim.fail_next_read(Node::anon, EIO);
	sim.send_param(Node::anon, 2, 1, 7);
	ASSERT_TRUE(readable(fd, 1000));
	uint8_t b[8] = {};
	errno = 0;
	EXPECT_EQ(read(fd, b, 8), -1);
	EXPECT_EQ(errno, EIO);
	// The failed read used up the fault and not the descriptor, which is still delivered whole by
	// the next read.
	EXPECT_EQ(read(fd, b, 8), 8);
	EXPECT_EQ(b[4], 7);
	close(fd);
}

TEST(SimWait, FailAndInterruptOneWaitEach)
{
	Simulator sim;
	int fd = open(IPCM_DEV_ANON, O_RDWR);
	pollfd p{fd, POLLIN, 0};
	sim.fail_wait(Node::anon, EIO, 1);
	errno = 0;
	EXPECT_EQ(poll(&p, 1, 0), -1);
	EXPECT_EQ(errno, EIO);
	// With a timeout of 0, a result of 0 means that nothing was ready: the single planned failure
	// is spent.
	EXPECT_EQ(poll(&p, 1, 0), 0);
	// The two interruptions are shared by poll and select, one for each, and the third wait is
	// normal again.
	sim.interrupt_wait(Node::anon, 2);
	EXPECT_EQ(poll(&p, 1, 0), -1);
	EXPECT_EQ(errno, EINTR);
	fd_set rs;
	FD_ZERO(&rs);
	FD_SET(fd, &rs);
	timeval tv{0, 0};
	EXPECT_EQ(select(fd + 1, &rs, nullptr, nullptr, &tv), -1);
	EXPECT_EQ(errno, EINTR);
	EXPECT_EQ(poll(&p, 1, 0), 0);
	close(fd);
}

TEST(SimWait, FaultInjectedDuringAWaitEndsIt)
{
	Simulator sim;
	int fd = open(IPCM_DEV_ANON, O_RDWR);
	int result = 0, err = 0;
	std::thread waiter([&] {
		pollfd p{fd, POLLIN, 0};
		// The long timeout is only a backstop: if the fault failed to wake the wait, poll would
		// return 0 and the test would fail instead of hanging.
		result = poll(&p, 1, 10000);
		// Copied inside the thread because errno is separate for each thread. The plain variables
		// can be read after join(), which orders these writes before the checks.
		err = errno;
	});
	// Gives the waiter time to get into poll. Should it be late, the planned interruption meets it
	// on entry and the result is the same.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	sim.interrupt_wait(Node::anon, 1);
	waiter.join();
	EXPECT_EQ(result, -1);
	EXPECT_EQ(err, EINTR);
	// The wake-up left nothing behind for the program.
	EXPECT_FALSE(readable(fd, 0));
	sim.send_param(Node::anon, 2, 0, 9);
	uint8_t b[8];
	ASSERT_TRUE(readable(fd, 1000));
	EXPECT_EQ(read(fd, b, 8), 8);
	EXPECT_EQ(b[4], 9);
	close(fd);
}

TEST(SimMem, MappingAtTheWindowSeesTheEngineBytes)
{
	Simulator sim;
	const auto &c = sim.config();
	ASSERT_EQ(c.rtos_addr, 0x9F000000u);
	int fd = open(IPCM_DEV_MEM, O_RDWR | O_SYNC);
	ASSERT_GE(fd, 0);
	// The file offset is the window's address itself, so byte 0 of the mapping is the byte at
	// rtos_addr.
	void *m =
	    mmap(nullptr, c.rtos_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(c.rtos_addr));
	ASSERT_NE(m, MAP_FAILED);
	// A mapping stays valid after its descriptor is closed.
	close(fd);
	auto *base = static_cast<uint8_t *>(m);
	sim.memory(c.rtos_addr + 0x10)[0] = 0x5a;
	EXPECT_EQ(base[0x10], 0x5a);
	// A position counts from the pool address plus the offset, so this is the byte that
	// pool_at(0x40) points to. The earlier write went from the simulator to the mapping; this one
	// goes the other way.
	base[c.pool_addr - c.rtos_addr + c.pos_offset + 0x40] = 0xa5;
	EXPECT_EQ(sim.pool_at(0x40)[0], 0xa5);
	munmap(m, c.rtos_size);
}

TEST(SimMem, UnalignedWindowOrSizeZeroFailsTheMapping)
{
	// The first address is not a multiple of the page size and the second window has length 0. In
	// both cases the open still succeeds and only mmap fails.
	for (auto cfg : {Config().window(0x9F000800u, 0x400000), Config().window(0x9F000000u, 0)}) {
		Simulator sim(cfg);
		int fd = open(IPCM_DEV_MEM, O_RDWR | O_SYNC);
		ASSERT_GE(fd, 0);
		void *m = mmap(nullptr, cfg.rtos_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
		               off_t(cfg.rtos_addr));
		EXPECT_EQ(m, MAP_FAILED);
		close(fd);
	}
}

TEST(SimCompanion, ReturnsBuffersShowsConsoleAndChecksFlush)
{
	Simulator sim;
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	const char text[] = "hello world\n";
	// Leaves out the terminating zero, so the length covers just the text and its newline.
	uint32_t len = sizeof text - 1;

	int pos = get_buff(core, int(len));
	ASSERT_GE(pos, 0);
	std::memcpy(sim.pool_at(uint32_t(pos)), text, len);
	Range r{uint32_t(pos), len};
	// Must come before the descriptor is written, since the flush is checked when the buffer is
	// sent; the second buffer below skips this step on purpose.
	EXPECT_EQ(ioctl(core, IPCM_IOC_FLUSH, &r), 0);
	uint8_t b[8];
	buffer_desc(b, 2, uint32_t(pos), len);
	EXPECT_EQ(write(anon, b, 8), 0);
	EXPECT_EQ(sim.console_text(), "hello world\n");

	int pos2 = get_buff(core, 4);
	std::memcpy(sim.pool_at(uint32_t(pos2)), "abcd", 4);
	buffer_desc(b, 7, uint32_t(pos2), 4);
	EXPECT_EQ(write(anon, b, 8), 0);

	auto rx = sim.received(Node::anon);
	ASSERT_EQ(rx.size(), 2u);
	EXPECT_TRUE(rx[0].flushed);
	EXPECT_EQ(std::string(rx[0].payload.begin(), rx[0].payload.end()), text);
	EXPECT_FALSE(rx[1].flushed);
	auto acc = sim.accounts();
	// The program released nothing itself: sending a buffer hands it to the companion, which
	// returned both, even the one not flushed.
	EXPECT_TRUE(acc.held.empty());
	EXPECT_EQ(acc.returned, 2u);
	ASSERT_EQ(acc.violations.size(), 1u);
	EXPECT_NE(acc.violations[0].find("not flushed"), std::string::npos);
	close(anon);
	close(core);
}

TEST(SimCompanion, EchoHandsTheBufferBack)
{
	Simulator sim(Config().with_echo_msg(true));
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int msg = open(IPCM_DEV_MSG, O_RDWR);
	int pos = get_buff(core, 16);
	Range r{uint32_t(pos), 16};
	ioctl(core, IPCM_IOC_FLUSH, &r);
	uint8_t b[8], back[8];
	buffer_desc(b, 1, uint32_t(pos), 16);
	EXPECT_EQ(write(msg, b, 8), 8);
	ASSERT_TRUE(readable(msg, 1000));
	EXPECT_EQ(read(msg, back, 8), 8);
	EXPECT_EQ(std::memcmp(b, back, 8), 0);
	// With echo on, the same position comes back to the program, so it is held again and must be
	// released here or it would count as held at exit.
	ASSERT_EQ(sim.accounts().held.size(), 1u);
	EXPECT_EQ(release(core, pos), 0);
	EXPECT_TRUE(sim.exit_violations().empty());
	close(msg);
	close(core);
}

TEST(SimCompanion, SendBufferPassesTheBufferToTheProgram)
{
	Simulator sim;
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	// The simulator takes this buffer from the pool itself; the program makes no request for it.
	int pos = sim.send_buffer(Node::anon, 9, 3, "payload", 7);
	ASSERT_GE(pos, 0);
	uint8_t b[8];
	ASSERT_TRUE(readable(anon, 1000));
	EXPECT_EQ(read(anon, b, 8), 8);
	EXPECT_EQ(b[0], 9);
	EXPECT_EQ(b[1], 3);
	uint32_t w;
	std::memcpy(&w, b + 4, 4);
	// The reverse of buffer_desc(): the mask keeps the 20 bits of position and the shift leaves
	// the length.
	EXPECT_EQ(w & 0xfffffu, uint32_t(pos));
	EXPECT_EQ(w >> 20, 7u);
	EXPECT_EQ(std::memcmp(sim.pool_at(uint32_t(pos)), "payload", 7), 0);
	auto acc = sim.accounts();
	ASSERT_EQ(acc.held.size(), 1u);
	// Receiving the descriptor makes the program the holder, and so the one who must release it.
	EXPECT_TRUE(acc.held[0].by_program);
	EXPECT_EQ(release(core, pos), 0);
	EXPECT_TRUE(sim.exit_violations().empty());
	close(anon);
	close(core);
}

TEST(SimCompanion, UnheldBufferMessageIsAViolation)
{
	Simulator sim;
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	uint8_t b[8];
	buffer_desc(b, 3, 0x1000, 8);
	// The write succeeds as usual although position 0x1000 was never taken, so the sender learns
	// nothing from the result; only the accounts show it.
	EXPECT_EQ(write(anon, b, 8), 0);
	auto v = sim.accounts().violations;
	ASSERT_EQ(v.size(), 1u);
	EXPECT_NE(v[0].find("not a held buffer"), std::string::npos) << v[0];
	close(anon);
}

TEST(SimPool, TakesTheLowestPlaceThatFitsAndMergesWhatIsReturned)
{
	Simulator sim; // buffers aligned to 64
	int core = open(IPCM_DEV_CORE, O_RDWR);
	auto get = [&](int size) { return get_buff(core, size); };
	EXPECT_EQ(get(64), 0);
	EXPECT_EQ(get(64), 64);
	EXPECT_EQ(get(64), 128);
	EXPECT_EQ(release(core, 64), 0);
	EXPECT_EQ(get(100), 192); // 128 bytes: not into the hole of 64
	EXPECT_EQ(get(10), 64);   // the hole
	EXPECT_EQ(release(core, 0), 0);
	// The buffers at 0 and 64 are neighbours, and only if their space is joined can the next
	// request for 128 bytes be placed at 0.
	EXPECT_EQ(release(core, 64), 0);
	EXPECT_EQ(get(128), 0); // the two returned buffers as one
	// Every buffer of the pool, then none.
	std::vector<int> all;
	for (int p; (p = get(64)) >= 0;)
		all.push_back(p);
	// The last 16 bytes of the pool are never given out, so they are taken off along with the
	// offset.
	const uint32_t room = sim.config().pool_size - sim.config().pos_offset - 16;
	// The five units are two at 0, one at 128 and two at 192.
	EXPECT_EQ(all.size() + 5, room / 64); // beside the 5 * 64 bytes held (at 0, 128, 192)
	for (int p : all)
		EXPECT_EQ(release(core, p), 0);
	for (int p : {0, 128, 192})
		EXPECT_EQ(release(core, p), 0);
	EXPECT_TRUE(sim.exit_violations().empty());
	close(core);
}

TEST(SimPool, LowestFitMatchesAModelAsThePoolFillsAndEmpties)
{
	// A pool of 64-byte units, filled to fragments (many free runs) and
	// emptied again (few): every position the lowest fit of a model. The
	// larger pool starts with one long buffer held at its front, so that
	// the lowest free unit lies past the first 64 words of 64 units.
	struct Case {
		uint32_t pool, front; // bytes
	} cases[] = {{0x10000, 0}, {0x100000, 0x50000}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pool);
		Simulator sim(Config().pool(0x9F200000u, c.pool).offset(0));
		int core = open(IPCM_DEV_CORE, O_RDWR);
		ASSERT_GE(core, 0);
		const uint32_t units = (c.pool - 16) / 64;
		std::vector<int> owner(units, -1);          // the model: the buffer on each unit
		std::vector<std::pair<int, uint32_t>> held; // position, units
		if (c.front) {
			ASSERT_EQ(get_buff(core, int(c.front)), 0);
			for (uint32_t u = 0; u < c.front / 64; u++)
				owner[u] = 0;
		}
		auto model_fit = [&](uint32_t n) -> int {
			for (uint32_t u = 0, run = 0; u < units; u++) {
				run = owner[u] < 0 ? run + 1 : 0;
				if (run == n)
					return int((u + 1 - n) * 64);
			}
			return -1;
		};
		uint32_t rnd = 12345;
		auto next = [&] { return rnd = rnd * 1103515245u + 12345u, rnd >> 8; };
		for (int round = 0; round < 4000; round++) {
			// Fill while the round is in its first half of a cycle of 1000.
			bool filling = round % 1000 < 600;
			if (filling || held.empty()) {
				// Mostly a few units, now and then more than a word's 64.
				uint32_t size = next() % 16 ? 1 + next() % 300 : 1 + next() % 8000;
				uint32_t n = (size + 63) / 64;
				int want = model_fit(n);
				int got = get_buff(core, int(size));
				ASSERT_EQ(got, want) << "round " << round << " size " << size;
				if (got < 0)
					continue;
				for (uint32_t u = 0; u < n; u++)
					owner[uint32_t(got) / 64 + u] = got;
				held.push_back({got, n});
			} else {
				size_t i = next() % held.size();
				ASSERT_EQ(release(core, held[i].first), 0);
				for (uint32_t u = 0; u < held[i].second; u++)
					owner[uint32_t(held[i].first) / 64 + u] = -1;
				held.erase(held.begin() + long(i));
			}
			// Every other buffer returned now and then: many small holes.
			if (round % 1000 == 300)
				for (size_t i = 0; i < held.size(); i += 2) {
					ASSERT_EQ(release(core, held[i].first), 0);
					for (uint32_t u = 0; u < held[i].second; u++)
						owner[uint32_t(held[i].first) / 64 + u] = -1;
					held.erase(held.begin() + long(i));
				}
		}
		for (auto &[pos, n] : held)
			EXPECT_EQ(release(core, pos), 0);
		if (c.front) {
			EXPECT_EQ(release(core, 0), 0);
		}
		EXPECT_EQ(get_buff(core, int(units * 64)), 0); // all one run again
		close(core);
	}
}

TEST(SimPool, FlushIsRecordedOnEveryBufferItTouches)
{
	// Three adjacent 128-byte buffers at 0, 128, 256; a flush of the range
	// given, then each buffer sent whole: the ones not flushed whole are
	// the violations.
	struct Case {
		uint32_t pos, len;
		size_t not_flushed;
	} cases[] = {
	    {0, 384, 0},   // all three at once
	    {64, 320, 1},  // from inside the first: the first is flushed in part
	    {128, 128, 2}, // the middle one only
	    {130, 400, 2}, // from inside the middle to past the end of the last
	};
	for (const Case &c : cases) {
		// A new simulator for each case, so that flushes and violations do not add up across
		// cases.
		Simulator sim;
		int core = open(IPCM_DEV_CORE, O_RDWR);
		int anon = open(IPCM_DEV_ANON, O_RDWR);
		int pos[3];
		for (int &p : pos)
			p = get_buff(core, 128);
		// The ranges in the table assume this layout.
		ASSERT_EQ(pos[2], 256);
		Range r{c.pos, c.len};
		// A range reaching past the last buffer is accepted. In the last case it runs from 130 to
		// 530: the buffer at 256 is covered whole, the one at 128 lacks its first two bytes and
		// the one at 0 is untouched, which makes two.
		ASSERT_EQ(ioctl(core, IPCM_IOC_FLUSH, &r), 0);
		for (int p : pos) {
			uint8_t b[8];
			buffer_desc(b, 3, uint32_t(p), 128);
			EXPECT_EQ(write(anon, b, 8), 0);
		}
		size_t not_flushed = 0;
		for (const std::string &v : sim.accounts().violations)
			not_flushed += v.find("not flushed") != std::string::npos;
		EXPECT_EQ(not_flushed, c.not_flushed) << "flush " << c.pos << "+" << c.len;
		close(anon);
		close(core);
	}
}

TEST(SimRecords, ResetWithDescriptorsInFlightSettlesThemAtTheRead)
{
	Simulator sim;
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	std::vector<uint64_t> traced; // under mu
	ipcm_sync::Mutex mu;
	sim.on_trace([&](const ipcmsim::Descriptor &d) {
		ipcm_sync::Lock l(mu);
		if (d.delivered)
			traced.push_back(d.seq);
	});
	sim.send_param(Node::anon, 4, 1, 7);
	int pos = sim.send_buffer(Node::anon, 4, 2, "abc", 3);
	ASSERT_GE(pos, 0);
	sim.reset_records();
	EXPECT_TRUE(sim.descriptors().empty());
	uint8_t b[8];
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(readable(anon, 1000));
		ASSERT_EQ(read(anon, b, 8), 8);
	}
	// Both settled from what was sent: the trace told of each, the buffer
	// is the program's to return.
	for (int i = 0; i < 100 && sim.accounts().held.at(0).queued; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	auto acc = sim.accounts();
	ASSERT_EQ(acc.held.size(), 1u);
	EXPECT_TRUE(acc.held[0].by_program);
	{
		ipcm_sync::Lock l(mu);
		EXPECT_EQ(traced.size(), 2u);
	}
	EXPECT_EQ(release(core, pos), 0);
	EXPECT_TRUE(sim.exit_violations().empty());
	close(anon);
	close(core);
}

TEST(SimRecords, LimitKeepsTheFirstAndCountsEveryOne)
{
	Simulator sim(Config().records(3).with_console(false));
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	uint8_t b[8];
	for (int i = 0; i < 10; i++) {
		buffer_desc(b, 3, 0x1000u + uint32_t(i) * 64, 8); // not held: a violation
		EXPECT_EQ(write(anon, b, 8), 0);
	}
	EXPECT_EQ(sim.descriptors().size(), 3u);
	// No ioctl is made in this test, so the opens and writes are among the recorded requests and
	// fall under the same limit.
	EXPECT_EQ(sim.requests().size(), 3u);
	EXPECT_EQ(sim.received_count(Node::anon), 10u);
	// Passes with no waiting time because it goes by the full count of 10 and not by the three
	// descriptors kept.
	EXPECT_TRUE(sim.wait_received(Node::anon, 10, std::chrono::milliseconds(0)));
	auto v = sim.accounts().violations;
	// Three violations kept and one closing line that stands for the other 10 - 3 = 7.
	ASSERT_EQ(v.size(), 4u);
	EXPECT_NE(v[3].find("7 more violations"), std::string::npos) << v[3];
	// Clears the counters as well as the lists.
	sim.reset_records();
	EXPECT_EQ(sim.received_count(Node::anon), 0u);
	EXPECT_TRUE(sim.accounts().violations.empty());
	close(anon);
}

// Kept the other way, for a client that asks what crossed lately: the
// latest descriptors, in order, the counters still counting every one.
TEST(SimRecords, LatestKeepsTheNewestInOrder)
{
	Config cfg = Config().records(3).with_console(false);
	cfg.records_latest = true;
	Simulator sim(cfg);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	uint8_t b[8];
	for (uint8_t i = 0; i < 10; i++) {
		const uint8_t param[8] = {3, 0x81, 0, 0, i, 0, 0, 0}; // port 3, msg 1, param i
		std::memcpy(b, param, 8);
		EXPECT_EQ(write(anon, b, 8), 0);
	}
	std::vector<ipcmsim::Descriptor> d = sim.descriptors();
	ASSERT_EQ(d.size(), 3u);
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_EQ(d[i].word(), 7 + i) << d[i].is_param();
	EXPECT_EQ(sim.received_count(Node::anon), 10u);
	EXPECT_EQ(sim.received(Node::anon).size(), 3u);
	close(anon);
}

// Echoes of writes made on several threads at once, and descriptors the
// companion core sends meanwhile, reach the reader whole and, writer by
// writer, in order: whether the socket takes them at once
// or they wait for room, read after the writers are done (the socket
// full) or as they write (full now and then: a few rounds of it).
TEST(SimRead, EchoesOfConcurrentWritersArriveWholeAndInOrder)
{
	constexpr int writers = 4;
	constexpr uint32_t each = 6000; // more than the socket holds
	for (int round = 0; round < 5; round++) {
		const bool read_meanwhile = round > 0;
		SCOPED_TRACE(read_meanwhile ? "read meanwhile" : "read after");
		Simulator sim(Config().with_echo_anon(true).records(0).with_console(false));
		int anon = open(IPCM_DEV_ANON, O_RDWR);
		ASSERT_GE(anon, 0);
		constexpr uint32_t streams = writers + 1; // the last: the companion core's
		uint32_t next[streams] = {};
		uint32_t wrong = 0, total = 0;
		auto read_all = [&] {
			uint8_t b[8];
			while (total < streams * each && readable(anon, 10000) &&
			       read(anon, b, 8) == 8) {
				const uint32_t t = b[0] - 3u, v = uint32_t(b[4]) |
				                                  uint32_t(b[5]) << 8 |
				                                  uint32_t(b[6]) << 16;
				if (t >= streams || v != next[t]++)
					wrong++;
				total++;
			}
		};
		std::thread reader;
		if (read_meanwhile)
			reader = std::thread(read_all);
		std::vector<std::thread> threads;
		for (int t = 0; t < writers; t++)
			threads.emplace_back([anon, t] {
				for (uint32_t i = 0; i < each; i++) {
					const uint8_t param[8] = {uint8_t(3 + t),
					                          0x81,
					                          0,
					                          0,
					                          uint8_t(i),
					                          uint8_t(i >> 8),
					                          uint8_t(i >> 16),
					                          0};
					if (write(anon, param, 8) != 0)
						return;
				}
			});
		threads.emplace_back([&sim] {
			for (uint32_t i = 0; i < each; i++)
				sim.send_param(Node::anon, 3 + writers, 1, i);
		});
		for (auto &th : threads)
			th.join();
		if (read_meanwhile)
			reader.join();
		else
			read_all();
		EXPECT_EQ(total, streams * each);
		EXPECT_EQ(wrong, 0u);
		EXPECT_FALSE(readable(anon, 0));
		EXPECT_EQ(sim.received_count(Node::anon), uint64_t(writers) * each);
		close(anon);
	}
}

// A buffer the companion core passed to one thread, which read it and goes
// on living, sent on by another thread after its flush: the trace has the
// read before the send, and the companion core gets the buffer back whole.
TEST(SimAnswers, BufferReadByOneThreadIsSentOnByAnother)
{
	Simulator sim;
	std::vector<std::string> trace; // under the simulator's lock
	sim.on_trace([&trace](const ipcmsim::Descriptor &d) {
		trace.push_back(d.to_rtos ? "sent" : d.delivered ? "read" : "given");
	});
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	const int pos = sim.send_buffer(Node::anon, 9, 3, "payload", 7);
	ASSERT_GE(pos, 0);
	std::promise<void> read_done, sent;
	std::thread reader([&] {
		uint8_t b[8];
		EXPECT_TRUE(readable(anon, 1000));
		EXPECT_EQ(read(anon, b, 8), 8);
		read_done.set_value();
		sent.get_future().wait(); // alive, its read not yet told by its end
	});
	read_done.get_future().wait();
	Range r{uint32_t(pos), 7};
	EXPECT_EQ(ioctl(core, IPCM_IOC_FLUSH, &r), 0);
	uint8_t b[8];
	buffer_desc(b, 4, uint32_t(pos), 7);
	EXPECT_EQ(write(anon, b, 8), 0);
	sent.set_value();
	reader.join();
	const auto acc = sim.accounts();
	EXPECT_EQ(trace, (std::vector<std::string>{"given", "read", "sent"}));
	EXPECT_TRUE(acc.violations.empty()) << acc.violations[0];
	EXPECT_TRUE(acc.held.empty());
	EXPECT_TRUE(sim.exit_violations().empty());
	close(anon);
	close(core);
}

// What a thread that is still running answered itself (buffers from its
// lease, flushes, a received buffer given back) and read is in every look
// at the engine, and the rest of its lease is no buffer held.
TEST(SimAnswers, EveryLookTakesInWhatRunningThreadsDid)
{
	Simulator sim;
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	const int given = sim.send_buffer(Node::anon, 9, 3, "abc", 3);
	ASSERT_GE(given, 0);
	constexpr int takes = 20;
	std::promise<void> done, looked;
	std::vector<int> got;
	std::thread worker([&] {
		for (int i = 0; i < takes; i++) {
			got.push_back(get_buff(core, 64));
			Range r{uint32_t(got.back()), 64};
			ioctl(core, IPCM_IOC_FLUSH, &r);
		}
		uint8_t b[8];
		if (readable(anon, 1000) && read(anon, b, 8) == 8)
			release(core, given);
		done.set_value();
		looked.get_future().wait();
	});
	done.get_future().wait();
	EXPECT_EQ(sim.requests(IPCM_IOC_GET_BUFF).size(), size_t(takes));
	EXPECT_EQ(sim.requests(IPCM_IOC_FLUSH).size(), size_t(takes));
	EXPECT_EQ(sim.requests(IPCM_IOC_RELEASE_BUFF).size(), 1u);
	const auto rx = sim.descriptors();
	EXPECT_TRUE(rx.size() == 1 && rx[0].delivered);
	const auto acc = sim.accounts();
	EXPECT_EQ(acc.held.size(), size_t(takes));
	for (size_t i = 0; i < acc.held.size() && i < got.size(); i++) {
		EXPECT_EQ(acc.held[i].pos, uint32_t(got[i]));
		EXPECT_TRUE(acc.held[i].by_program);
	}
	EXPECT_TRUE(acc.violations.empty());
	for (const auto &v : sim.exit_violations()) // its buffers are held, none leased
		EXPECT_EQ(v.find("leased"), std::string::npos) << v;
	looked.set_value();
	worker.join();
	for (int p : got)
		EXPECT_EQ(release(core, p), 0);
	EXPECT_TRUE(sim.exit_violations().empty());
	close(anon);
	close(core);
}

// A thread that took buffers of one Simulator, and read one it was given,
// asks the next one afresh: no position of the first one's lease is handed
// out again, and giving back what the first one gave is refused.
TEST(SimAnswers, NextSimulatorKnowsNothingOfTheLastOnesBuffers)
{
	std::vector<int> first;
	int given = -1;
	{
		Simulator sim;
		int core = open(IPCM_DEV_CORE, O_RDWR);
		int anon = open(IPCM_DEV_ANON, O_RDWR);
		for (int i = 0; i < 8; i++)
			first.push_back(get_buff(core, 64));
		given = sim.send_buffer(Node::anon, 9, 3, "abc", 3);
		uint8_t b[8];
		EXPECT_TRUE(readable(anon, 1000));
		EXPECT_EQ(read(anon, b, 8), 8);
		close(anon);
		close(core);
	}
	Simulator sim;
	int core = open(IPCM_DEV_CORE, O_RDWR);
	const int a = get_buff(core, 64), b = get_buff(core, 64);
	EXPECT_EQ(a, first[0]); // the lowest places again: a new pool
	EXPECT_EQ(b, first[1]);
	EXPECT_EQ(release(core, given), -1);
	const auto acc = sim.accounts();
	EXPECT_EQ(acc.held.size(), 2u);
	ASSERT_EQ(acc.violations.size(), 1u);
	EXPECT_NE(acc.violations[0].find("not a held buffer"), std::string::npos);
	close(core);
}
