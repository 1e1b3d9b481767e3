// SPDX-License-Identifier: MIT
//
// Port set-up and tear-down against the simulated driver: what is opened,
// mapped and closed, the refusals of a bad layout, and the translation of
// physical addresses at the edges of the companion core's window.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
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

// Mappings of the simulator's memory file (its own view and the library's).
int memory_maps()
{
	std::ifstream in("/proc/self/maps");
	int n = 0;
	// The kernel writes one line per mapping, and a comparison with npos adds 1 or 0. The total
	// includes the simulator's own view, so callers compare it with an earlier count instead of an
	// absolute number.
	for (std::string line; std::getline(in, line);)
		n += line.find("memfd:") != std::string::npos;
	return n;
}

// True when some mapping begins at p.
bool mapping_starts_at(const void *p)
{
	std::ifstream in("/proc/self/maps");
	// Only the number before the dash is parsed, in base 16, so an address in the middle of a
	// mapping gives false.
	const uintptr_t want = reinterpret_cast<uintptr_t>(p);
	for (std::string line; std::getline(in, line);)
		if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == want)
			return true;
	return false;
}

// Lower-case digits with no 0x prefix, the form that the translation messages use: 0x9F000000
// becomes 9f000000. Eight digits and the terminator fit the buffer.
std::string hex(uint32_t v)
{
	char b[16];
	snprintf(b, sizeof(b), "%x", v);
	return b;
}

class PortTest : public ipcmtest::CoreTest
{
};

TEST_F(PortTest, InitOpensCoreMapsWindowAndClosesMemory)
{
	Simulator sim;
	// The baselines are taken after the simulator is built, so that whatever it holds open or
	// mapped itself is already in them and the differences below belong to the library alone.
	const int fds = open_fds();
	const int maps = memory_maps();

	// Level 4 lets the debug line with the mapped base through; it is the last of the three lines
	// matched below.
	ipcm_set_log_level(4);
	testing::internal::CaptureStdout();
	const int fd = ipcm_port_common_init();
	const std::string out = captured();

	ASSERT_GE(fd, 0);
	// F_GETFD fails with -1 on a number that is not open, so this shows that init returned a live
	// descriptor.
	EXPECT_NE(fcntl(fd, F_GETFD), -1);
	EXPECT_EQ(sim.open_count(Node::core), 1);
	EXPECT_EQ(sim.open_count(Node::mem), 0) << "/dev/mem stays open after the mapping";
	// Closing a descriptor does not undo a mapping made through it, so exactly one new mapping
	// must remain although /dev/mem is closed again.
	EXPECT_EQ(memory_maps(), maps + 1);

	// The window's first physical address translates to the first byte of the mapping, which is
	// why the result can be looked up as a mapping start and matched against the pointer in the
	// debug line.
	uint8_t *base = static_cast<uint8_t *>(ipcm_get_user_addr(0x9F000000u));
	ASSERT_NE(base, nullptr);
	EXPECT_TRUE(mapping_starts_at(base));
	const std::regex want(ipcmtest::log_re("info", "pool_get_param") +
	                      "ipcm_pool_addr= 0x9f200000, size = "
	                      "0x100000\n" +
	                      ipcmtest::log_re("info", "rtos_get_param") +
	                      "freertos addr = 0x9f000000, size = "
	                      "0x400000\n" +
	                      ipcmtest::log_re("debug", "ipcm_port_common_init") +
	                      "map_rtos_base:" + ipcmtest::ptr_text(base) + "\n");
	// regex_match covers the whole output, so an extra or missing log line fails as well as a
	// wrong one.
	EXPECT_TRUE(std::regex_match(out, want)) << out;

	// The five parameter requests, in order, on the core node.
	std::vector<uint32_t> codes;
	for (const Request &r : sim.requests())
		if (r.kind == Request::ioctl)
			codes.push_back(r.code);
	EXPECT_EQ(codes,
	          (std::vector<uint32_t>{IPCM_IOC_POOL_ADDR, IPCM_IOC_POOL_SIZE, IPCM_IOC_RTOS_ADDR,
	                                 IPCM_IOC_RTOS_SIZE, IPCM_IOC_POS_OFFSET}));

	EXPECT_EQ(ipcm_port_common_uninit(), 0);
	// After uninit the old pointer serves only as a number to look up; its memory is unmapped and
	// must not be read.
	EXPECT_FALSE(mapping_starts_at(base));
	EXPECT_EQ(sim.open_count(Node::core), 0);
	EXPECT_EQ(memory_maps(), maps);
	EXPECT_EQ(open_fds(), fds);
}

// A process whose standard input is closed gets descriptor 0 for the core
// node; the port must use it and close it like any other.
TEST_F(PortTest, CoreDescriptorZeroIsUsedAndClosed)
{
	Simulator sim;
	// Standard input is kept under another number before 0 is closed. The system hands out the
	// lowest free descriptor, so 0 is then the next one given.
	const int saved = dup(0);
	ASSERT_GE(saved, 0);
	close(0);

	const int fd = ipcm_port_common_init();
	// Results are gathered in locals and checked only after descriptor 0 is restored. A fatal
	// assertion in between would return early and leave the rest of the process without its
	// standard input.
	const bool got_zero = fd == 0;
	void *buf = ipcm_get_buff(64);
	// The value -99 marks that no buffer was obtained, so that case cannot pass for the 0 of a
	// successful release.
	const int released = buf ? ipcm_release_buff(buf) : -99;
	ipcm_port_common_uninit();
	// This has to be read before dup2 below puts standard input back, since descriptor 0 is open
	// again from then on.
	const bool zero_closed = fcntl(0, F_GETFD) == -1;
	const int open_after = sim.open_count(Node::core);

	dup2(saved, 0);
	close(saved);

	// The skip comes after the restore, so a run that did not get descriptor 0 still leaves
	// standard input as it was.
	if (!got_zero)
		GTEST_SKIP() << "the simulator did not hand out descriptor 0 (got " << fd << ")";
	EXPECT_NE(buf, nullptr);
	EXPECT_EQ(released, 0);
	EXPECT_TRUE(zero_closed);
	EXPECT_EQ(open_after, 0);
	EXPECT_TRUE(sim.accounts().violations.empty());
}

TEST_F(PortTest, RepeatedInitUninitKeepsDescriptorsAndMappingsConstant)
{
	Simulator sim;
	const int fds = open_fds();
	const int maps = memory_maps();
	// With fifty passes, one descriptor or mapping leaked per pass would show up as fifty above
	// the baseline.
	for (int i = 0; i < 50; i++) {
		ASSERT_GE(ipcm_port_common_init(), 0) << "pass " << i;
		ASSERT_EQ(ipcm_port_common_uninit(), 0);
	}
	EXPECT_EQ(open_fds(), fds);
	EXPECT_EQ(memory_maps(), maps);
	EXPECT_EQ(sim.open_count(Node::core), 0);
	EXPECT_EQ(sim.open_count(Node::mem), 0);
}

TEST_F(PortTest, UninitWithoutInitClosesNothing)
{
	Simulator sim;
	// One full cycle comes first, so the later uninit calls run with a port that has once held a
	// descriptor, and a number left behind would show up as a further close.
	ASSERT_GE(ipcm_port_common_init(), 0);
	EXPECT_EQ(ipcm_port_common_uninit(), 0);
	const int closes = count_requests(sim, Node::core, Request::close);
	EXPECT_EQ(closes, 1u);

	const int fds = open_fds();
	// Descriptor 0 is watched separately because a descriptor field left at zero would name it,
	// and uninit would then close standard input.
	const bool stdin_open = fcntl(0, F_GETFD) != -1;
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_port_common_uninit(), 0);
	EXPECT_EQ(ipcm_port_common_uninit(), 0);
	EXPECT_EQ(captured(), "");
	EXPECT_EQ(open_fds(), fds);
	EXPECT_EQ(count_requests(sim, Node::core, Request::close), closes);
	EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open);
}

// ---- Failed set-ups: one err line, -1, nothing left open or mapped.

struct InitFault {
	const char *name;
	// The driver's layout for the case. The bad-layout cases fail through this alone and leave
	// inject empty.
	Config cfg;
	std::function<void(Simulator &)> inject;
	std::string want; // regex of the whole output at level 3
	// Whether an open of /dev/mem is attempted, not whether it succeeds: no_mem_node has true here
	// although that open fails.
	bool mem_opened;
};

// GoogleTest finds this overload by argument type and prints the case's name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const InitFault &f, std::ostream *os)
{
	*os << f.name;
}

class PortInitFault : public PortTest, public testing::WithParamInterface<InitFault>
{
};

// Regex for the lines of the two parameter readers, pool first. Both lines are printed even when a
// request fails, and the value that was not obtained then reads 0x0: with the pool address
// refused, the first line ends in "ipcm_pool_addr= 0x0, size = 0x100000".
const std::string info_lines(const char *pool_addr, const char *pool_size, const char *rtos_addr,
                             const char *rtos_size)
{
	return std::string(ipcmtest::log_re("info", "pool_get_param") + "ipcm_pool_addr= ") +
	       pool_addr + ", size = " + pool_size + "\n" +
	       ipcmtest::log_re("info", "rtos_get_param") + "freertos addr = " + rtos_addr +
	       ", size = " + rtos_size + "\n";
}

const std::string default_info = info_lines("0x9f200000", "0x100000", "0x9f000000", "0x400000");
const std::string err_at = ipcmtest::log_re("err", "ipcm_port_common_init");

TEST_P(PortInitFault, FailsCleanly)
{
	const InitFault &f = GetParam();
	Simulator sim(f.cfg);
	// An empty std::function throws when called, hence the test. Faults must be in place before
	// init, which issues its opens and requests straight away.
	if (f.inject)
		f.inject(sim);
	const int fds = open_fds();
	const int maps = memory_maps();

	testing::internal::CaptureStdout();
	const int ret = ipcm_port_common_init();
	const std::string out = captured();

	EXPECT_EQ(ret, -1);
	EXPECT_TRUE(std::regex_match(out, std::regex(f.want))) << out;
	EXPECT_EQ(sim.open_count(Node::core), 0);
	EXPECT_EQ(sim.open_count(Node::mem), 0);
	// The recorded requests are counted because open_count is 0 both for a node that was never
	// opened and for one that was opened and closed again.
	EXPECT_EQ(count_requests(sim, Node::mem, Request::open) > 0, f.mem_opened);
	EXPECT_EQ(open_fds(), fds);
	EXPECT_EQ(memory_maps(), maps);

	// Not set up: no request reaches the driver afterwards.
	const size_t before = sim.requests().size();
	// After a failed set-up these calls must fail by themselves. An unchanged request count shows
	// that they did not reach the driver with a leftover descriptor.
	EXPECT_EQ(ipcm_get_buff(64), nullptr);
	EXPECT_EQ(ipcm_ctl_4c(1), -1);
	EXPECT_EQ(sim.requests().size(), before);
	EXPECT_EQ(ipcm_port_common_uninit(), 0);
	EXPECT_EQ(open_fds(), fds);
}

Config cfg()
{
	return Config();
}

// The layout cases sit just past a limit. The window start 0x9F000800 is not a multiple of the
// page size and a size of 0 is no valid length, so mmap refuses both. The pool at 0x9F380000 with
// 0x80001 bytes ends at 0x9F400001, one byte beyond the window's end at 0x9F400000. An offset of
// 0x100000 equals the pool size and is the first value refused. A failed parameter request shows
// only as 0x0 in the info lines.
INSTANTIATE_TEST_SUITE_P(
    Faults, PortInitFault,
    testing::Values(
        InitFault{"no_core_node", cfg(), [](Simulator &s) { s.fail_open(Node::core); },
                  std::string(err_at) + "open /dev/ipcm_core fail\\. return:-1!\n", false},
        InitFault{"no_mem_node", cfg(), [](Simulator &s) { s.fail_open(Node::mem, 13); },
                  std::string(err_at) + "open /dev/mem fail\\. return:-1!\n", true},
        InitFault{"pool_addr_request", cfg(),
                  [](Simulator &s) { s.fail_request(IPCM_IOC_POOL_ADDR); },
                  info_lines("0x0", "0x100000", "0x9f000000", "0x400000"), true},
        InitFault{"pool_size_request", cfg(),
                  [](Simulator &s) { s.fail_request(IPCM_IOC_POOL_SIZE); },
                  info_lines("0x9f200000", "0x0", "0x9f000000", "0x400000"), true},
        InitFault{"rtos_addr_request", cfg(),
                  [](Simulator &s) { s.fail_request(IPCM_IOC_RTOS_ADDR); },
                  info_lines("0x9f200000", "0x100000", "0x0", "0x400000"), true},
        InitFault{"rtos_size_request", cfg(),
                  [](Simulator &s) { s.fail_request(IPCM_IOC_RTOS_SIZE); },
                  info_lines("0x9f200000", "0x100000", "0x9f000000", "0x0"), true},
        InitFault{"unaligned_window", Config().window(0x9F000800u, 0x400000u), nullptr,
                  info_lines("0x9f200000", "0x100000", "0x9f000800", "0x400000") + err_at +
                      "map_rtos_base mmap err\\.\n",
                  true},
        InitFault{"empty_window", Config().window(0x9F000000u, 0), nullptr,
                  info_lines("0x9f200000", "0x100000", "0x9f000000", "0x0") + err_at +
                      "map_rtos_base mmap err\\.\n",
                  true},
        InitFault{"pool_below_window", Config().pool(0x9EFFF000u, 0x100000u), nullptr,
                  info_lines("0x9efff000", "0x100000", "0x9f000000", "0x400000") + err_at +
                      "pool\\(0x9efff000, 0x100000\\) outside freertos "
                      "window\\(0x9f000000, 0x400000\\)\n",
                  true},
        InitFault{"pool_past_window_end", Config().pool(0x9F380000u, 0x80001u), nullptr,
                  info_lines("0x9f380000", "0x80001", "0x9f000000", "0x400000") + err_at +
                      "pool\\(0x9f380000, 0x80001\\) outside freertos "
                      "window\\(0x9f000000, 0x400000\\)\n",
                  true},
        InitFault{"pos_offset_at_pool_end", Config().offset(0x100000u), nullptr,
                  default_info + err_at +
                      "pos_offset\\(0x100000\\) outside pool\\(0x9f200000, "
                      "0x100000\\)\n",
                  true}),
    [](const testing::TestParamInfo<InitFault> &i) { return std::string(i.param.name); });

// A failed parameter request leaves the other requests issued: both readers
// run in full.
TEST_F(PortTest, FailedRequestStillIssuesEveryParameterRequest)
{
	Simulator sim;
	sim.fail_request(IPCM_IOC_POOL_ADDR);
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_port_common_init(), -1);
	// Ends the capture and drops the text. GoogleTest allows one stdout capture at a time, so each
	// one has to be finished before the next begins.
	captured();
	for (uint32_t code :
	     {IPCM_IOC_POOL_ADDR, IPCM_IOC_POOL_SIZE, IPCM_IOC_RTOS_ADDR, IPCM_IOC_RTOS_SIZE})
		EXPECT_EQ(sim.requests(code).size(), 1u) << std::hex << code;
	// The offset is requested only after both readers have succeeded, so it is missing here while
	// the other four codes appear once each.
	EXPECT_TRUE(sim.requests(IPCM_IOC_POS_OFFSET).empty());
}

TEST_F(PortTest, ParameterReadersCombineResults)
{
	Simulator sim;
	ASSERT_GE(ipcm_port_common_init(), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(pool_get_param(), 0);
	EXPECT_EQ(rtos_get_param(), 0);
	// The pool reader fails on its second request and the window reader on its first, so a failure
	// in either position has to turn the combined result into -1.
	sim.fail_request(IPCM_IOC_POOL_SIZE, 1);
	sim.fail_request(IPCM_IOC_RTOS_ADDR, 1);
	EXPECT_EQ(pool_get_param(), -1);
	EXPECT_EQ(rtos_get_param(), -1);
	captured();
}

// ---- Translation at the window's edges.

struct Layout {
	const char *name;
	Config cfg;
};

void PrintTo(const Layout &l, std::ostream *os)
{
	*os << l.name;
}

class PortLayout : public PortTest, public testing::WithParamInterface<Layout>
{
};

TEST_P(PortLayout, TranslatesInsideTheWindowAndRefusesOutside)
{
	const Config &c = GetParam().cfg;
	Simulator sim(c);
	ASSERT_GE(ipcm_port_common_init(), 0);
	const uint32_t first = c.rtos_addr;
	// The last byte inside the window. For the window at 0xFFC00000 with 0x400000 bytes this is
	// 0xFFFFFFFF, whereas the end one past it is 2^32 and does not fit 32 bits.
	const uint32_t last = c.rtos_addr + (c.rtos_size - 1);

	*sim.memory(first) = 0x5a;
	*sim.memory(last) = 0xa5;
	uint8_t *base = static_cast<uint8_t *>(ipcm_get_user_addr(first));
	uint8_t *top = static_cast<uint8_t *>(ipcm_get_user_addr(last));
	ASSERT_NE(base, nullptr);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(top - base, static_cast<ptrdiff_t>(c.rtos_size - 1));
	// The bytes were written through the simulator's view and are read through the library's, so
	// equal values show that both ends of the window refer to the same memory.
	EXPECT_EQ(*base, 0x5a);
	EXPECT_EQ(*top, 0xa5);

	// Pool position 0 lies pos_offset bytes into the pool.
	uint8_t *pos0 = static_cast<uint8_t *>(ipcm_pos_to_addr(0));
	// With the pool at 0x9F200000, the window at 0x9F000000 and an offset of 0xFFF00, position 0
	// lies 0x200000 + 0xFFF00 = 0x2FFF00 bytes after the base.
	EXPECT_EQ(pos0, base + (c.pool_addr - c.rtos_addr) + c.pos_offset);
	EXPECT_EQ(pos0, ipcm_get_user_addr(c.pool_addr + c.pos_offset));
	*sim.pool_at(0) = 0x33;
	EXPECT_EQ(*pos0, 0x33);

	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_get_user_addr(first - 1), nullptr);
	std::string want = "paddr(" + hex(first - 1) + ") invalid, min is " + hex(first) + "\n";
	// Computed in 64 bits, so that a window ending at 4 GiB gives 0x100000000 and not 0. No 32-bit
	// address lies above such a window, and only the refusal below it can be tested.
	const uint64_t end = uint64_t(c.rtos_addr) + c.rtos_size;
	if (end <= 0xffffffffu) {
		EXPECT_EQ(ipcm_get_user_addr(static_cast<uint32_t>(end)), nullptr);
		EXPECT_EQ(ipcm_get_user_addr(0xffffffffu), nullptr);
		const std::string max = ") invalid, max is " + hex(last) + "\n";
		want += "paddr(" + hex(static_cast<uint32_t>(end)) + max + "paddr(ffffffff" + max;
	}
	const std::string out = captured();
	const std::regex line(ipcmtest::log_re("err", "ipcm_get_user_addr"));
	// With the log prefixes removed, the remaining text is compared literally, so its parentheses
	// need no quoting. The count that follows makes sure that each refusal had its prefix: three,
	// or one when the window ends at 4 GiB.
	EXPECT_EQ(std::regex_replace(out, line, ""), want) << out;
	EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line),
	                        std::sregex_iterator()),
	          end <= 0xffffffffu ? 3 : 1);
}

TEST_P(PortLayout, LayoutIsTheDriversAsMappedWithNoRequest)
{
	const Config &c = GetParam().cfg;
	Simulator sim(c);
	ASSERT_GE(ipcm_port_common_init(), 0);
	// Counted after set-up, so the equal count below shows that the layout comes from values
	// already held and not from asking the driver again.
	const size_t before = sim.requests().size();
	IpcmLayout l;
	ASSERT_EQ(ipcm_get_layout(&l), 0);
	EXPECT_EQ(sim.requests().size(), before);
	EXPECT_EQ(l.window_addr, c.rtos_addr);
	EXPECT_EQ(l.window_size, c.rtos_size);
	EXPECT_EQ(l.pool_addr, c.pool_addr);
	EXPECT_EQ(l.pool_size, c.pool_size);
	EXPECT_EQ(l.pos_offset, c.pos_offset);
	EXPECT_EQ(l.window, ipcm_get_user_addr(c.rtos_addr));
}

// These layouts touch the limits from the accepted side. A pool at 0x9F300000 with 0x100000 bytes
// ends exactly at the window's end, 0x9F400000, and the offset 0xFFF00 is still 0x100 below the
// pool size. The default window lies above 2 GiB, where an address held in a signed 32-bit integer
// would turn negative. A case that moves the window moves the pool and the log buffer with it, to
// keep them inside.
INSTANTIATE_TEST_SUITE_P(
    Windows, PortLayout,
    testing::Values(Layout{"default_above_2GiB", Config()},
                    Layout{"pool_at_window_start",
                           Config().pool(0x9F000000u, 0x100000u).log_buffer(0x9F300000u)},
                    Layout{"pool_at_window_end", Config().pool(0x9F300000u, 0x100000u)},
                    Layout{"zero_pos_offset", Config().offset(0)},
                    Layout{"large_pos_offset", Config().offset(0xFFF00u)},
                    Layout{"window_ends_at_4GiB", Config()
                                                      .window(0xFFC00000u, 0x400000u)
                                                      .pool(0xFFE00000u, 0x100000u)
                                                      .log_buffer(0xFFC01000u)},
                    Layout{"low_window", Config()
                                             .window(0x10000000u, 0x100000u)
                                             .pool(0x10040000u, 0x40000u)
                                             .log_buffer(0x10001000u)}),
    [](const testing::TestParamInfo<Layout> &i) { return std::string(i.param.name); });

TEST_F(PortTest, PoolAtWindowStartSharesTheBase)
{
	// Pool and window start at the same address, so the distance between them is 0 and only the
	// offset of 0x40 separates position 0 from the base.
	Simulator sim(Config().pool(0x9F000000u, 0x100000u).log_buffer(0x9F300000u).offset(0x40));
	ASSERT_GE(ipcm_port_common_init(), 0);
	uint8_t *base = static_cast<uint8_t *>(ipcm_get_user_addr(0x9F000000u));
	EXPECT_EQ(static_cast<uint8_t *>(ipcm_pos_to_addr(0)), base + 0x40);
}

TEST_F(PortTest, TranslationRefusedWhileNotSetUp)
{
	Simulator sim;
	testing::internal::CaptureStdout();
	// This address is the start of the default window and translates once the port is set up, so
	// the refusal can only come from the missing mapping.
	EXPECT_EQ(ipcm_get_user_addr(0x9F000000u), nullptr);
	const std::string out = captured();
	EXPECT_TRUE(std::regex_match(out, std::regex(ipcmtest::log_re("err", "ipcm_get_user_addr") +
	                                             "paddr\\("
	                                             "9f000000\\) invalid, freertos window not "
	                                             "mapped\n")))
	    << out;
}

TEST_F(PortTest, LayoutRefusedWithoutARecordOrASetUp)
{
	Simulator sim;
	IpcmLayout l{};
	l.window_addr = 7;
	testing::internal::CaptureStdout();
	EXPECT_EQ(ipcm_get_layout(&l), -EBADF);
	ASSERT_GE(ipcm_port_common_init(), 0);
	EXPECT_EQ(ipcm_get_layout(nullptr), -EFAULT);
	const std::string out = captured();
	const std::string at = ipcmtest::log_re("err", "ipcm_get_layout");
	EXPECT_TRUE(std::regex_search(out, std::regex(at + "port core not set up\\.\n"))) << out;
	EXPECT_TRUE(std::regex_search(out, std::regex(at + "layout is null\\.\n"))) << out;
	EXPECT_EQ(l.window_addr, 7u);
}

TEST_F(PortTest, TailWordsReadStraightFromThePoolEnd)
{
	Simulator sim;
	const Config &c = sim.config();
	ASSERT_GE(ipcm_port_common_init(), 0);
	const uint32_t words[4] = {0x11223344u, 0x55667788u, 0x99aabbccu, 0xddeeff00u};
	// The four words fill the last 16 bytes of the pool, from 0x9F2FFFF0 in the default layout.
	// All differ, so a reader that is off by one word returns a wrong value, even when it lands on
	// the fourth word, which none of these three readers should return.
	std::memcpy(sim.memory(c.pool_addr + c.pool_size - 16), words, sizeof(words));
	EXPECT_EQ(ipcm_pool_tail_16(), words[0]);
	EXPECT_EQ(ipcm_pool_tail_12(), words[1]);
	EXPECT_EQ(ipcm_pool_tail_8(), words[2]);
	// The readers issue no request.
	const size_t before = sim.requests().size();
	ipcm_pool_tail_16();
	EXPECT_EQ(sim.requests().size(), before);
}

} // namespace
