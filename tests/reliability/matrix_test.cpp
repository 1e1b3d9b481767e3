// SPDX-License-Identifier: MIT
//
// The fault matrix: every fault the simulator can inject, crossed with every
// program, routine and channel operation that can meet it. The table below
// is the failure behaviour: for each cell the status and the err line that
// the row must give. Every cell also checks that nothing crashed or hung,
// that no descriptor is left open and that no buffer is left held.
//
// A new fault kind is a new column: add it to `faults` and give its cells in
// `cells`. Run with IPCM_MATRIX_PRINT=1 to print what each cell gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

#include "ipcm.h"
#include "ipcm.hpp"
#include "ipcm_driver.h"
#include "ipcm_exercise.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "runner_output.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using namespace std::chrono_literals;

namespace
{

// ---- Columns: the faults.

struct Fault {
	const char *name;
	// Unless once_open is set, the Matrix test calls this right after building the simulator.
	// Otherwise the row calls it between sending its messages and reading them.
	std::function<void(ipcmsim::Simulator &)> inject; // before the row runs
	std::string runner_option;                        // the same for ipcm_sim
	// The inject function does nothing for this fault: the Matrix test must change the window in
	// the Config before it builds the simulator from it.
	bool window_unaligned = false;                    // the mapping fails
	bool once_open = false;     // injected once the row has opened its channel
	// Makes the Matrix test skip its check for held buffers, since a refused release leaves the
	// buffer held whatever the row does.
	bool keeps_buffers = false; // the driver refuses to take buffers back
};

// Formats a request code in hex for the runner. 64 bytes are ample: 17 characters of fixed text,
// at most 8 hex digits for a 32-bit code and the terminator make 26.
std::string request_option(uint32_t code)
{
	char buf[64];
	std::snprintf(buf, sizeof(buf), "--fail-request=0x%x", unsigned(code));
	return buf;
}

// The code is pasted into a lambda that captures nothing and again into the runner option, so both
// ways of running get the same fault. The three flags keep their default of false; release_buff
// needs keeps_buffers and is therefore written out in full.
#define FAULT_REQUEST(name, code)                                                                  \
	Fault                                                                                      \
	{                                                                                          \
		name, [](ipcmsim::Simulator &s) { s.fail_request(code); }, request_option(code)    \
	}

const std::vector<Fault> &faults()
{
	static const std::vector<Fault> f = {
	    {"none", [](ipcmsim::Simulator &) {}, ""},
	    {"open_core", [](ipcmsim::Simulator &s) { s.fail_open(Node::core); },
	     "--fail-open=core"},
	    {"open_msg", [](ipcmsim::Simulator &s) { s.fail_open(Node::msg); }, "--fail-open=msg"},
	    {"open_sys", [](ipcmsim::Simulator &s) { s.fail_open(Node::sys); }, "--fail-open=sys"},
	    {"open_anon", [](ipcmsim::Simulator &s) { s.fail_open(Node::anon); },
	     "--fail-open=anon"},
	    {"open_mem", [](ipcmsim::Simulator &s) { s.fail_open(Node::mem); }, "--fail-open=mem"},
	    FAULT_REQUEST("get_buff", IPCM_IOC_GET_BUFF),
	    {"release_buff", [](ipcmsim::Simulator &s) { s.fail_request(IPCM_IOC_RELEASE_BUFF); },
	     request_option(IPCM_IOC_RELEASE_BUFF), false, false, true},
	    FAULT_REQUEST("flush", IPCM_IOC_FLUSH),
	    FAULT_REQUEST("invalidate", IPCM_IOC_INVALIDATE),
	    FAULT_REQUEST("pool_addr", IPCM_IOC_POOL_ADDR),
	    FAULT_REQUEST("pool_size", IPCM_IOC_POOL_SIZE),
	    FAULT_REQUEST("rtos_addr", IPCM_IOC_RTOS_ADDR),
	    FAULT_REQUEST("rtos_size", IPCM_IOC_RTOS_SIZE),
	    FAULT_REQUEST("pos_offset", IPCM_IOC_POS_OFFSET),
	    FAULT_REQUEST("ctl_4c", IPCM_IOC_CTL_4C),
	    FAULT_REQUEST("ctl_4d", IPCM_IOC_CTL_4D),
	    FAULT_REQUEST("sys_info", IPCM_IOC_SYS_INFO),
	    FAULT_REQUEST("sys_log", IPCM_IOC_SYS_LOG),
	    {"write_anon", [](ipcmsim::Simulator &s) { s.fail_write(Node::anon); },
	     "--fail-write=anon"},
	    {"write_msg", [](ipcmsim::Simulator &s) { s.fail_write(Node::msg); },
	     "--fail-write=msg"},
	    {"write_core", [](ipcmsim::Simulator &s) { s.fail_write(Node::core); },
	     "--fail-write=core"},
	    {"wait_anon", [](ipcmsim::Simulator &s) { s.fail_wait(Node::anon, 5, 1); },
	     "--fail-wait=anon"},
	    {"wait_msg", [](ipcmsim::Simulator &s) { s.fail_wait(Node::msg, 5, 1); },
	     "--fail-wait=msg"},
	    {"read_anon", [](ipcmsim::Simulator &s) { s.fail_next_read(Node::anon); },
	     "--fail-read=anon"},
	    {"read_msg", [](ipcmsim::Simulator &s) { s.fail_next_read(Node::msg); },
	     "--fail-read=msg"},
	    {"hang_up_anon", [](ipcmsim::Simulator &s) { s.hang_up(Node::anon); }, "", false, true},
	    {"hang_up_msg", [](ipcmsim::Simulator &s) { s.hang_up(Node::msg); }, "", false, true},
	    {"pool_exhausted", [](ipcmsim::Simulator &s) { s.exhaust_pool(); }, "--no-buffers"},
	    {"mapping", [](ipcmsim::Simulator &) {}, "--window=0x9F000010,0x400000", true},
	};
	return f;
}

const Fault &fault(const std::string &name)
{
	for (const Fault &f : faults())
		if (name == f.name)
			return f;
	// An unknown name fails the test but does not stop it: the caller still gets a valid
	// reference, whose inject does nothing and whose option is empty.
	static const Fault none{"?", [](ipcmsim::Simulator &) {}, ""};
	ADD_FAILURE() << "no fault " << name;
	return none;
}

// ---- Rows: what meets the faults. Each runs against a simulator with the
// fault in place and returns its status.

// A fault that needs an open channel, injected by the row once it is open
// and the companion core's messages are on their way.
std::function<void()> once_open = [] {};

// Counts calls of count_handler. Atomic because row_anon_receive polls it while the handler may
// run on another thread; being global, it must be set back to 0 before each use.
std::atomic<int> handled{0};

int count_handler(uintptr_t, const AnonMsg *)
{
	handled.fetch_add(1);
	return 0;
}

// The first negative value, or 0.
struct Status {
	int value = 0;
	void take(int r)
	{
		if (value == 0 && r < 0)
			value = r;
	}
};

// Gets a buffer, packs it into a message and sends it. `ok` is what `send` returns on success: 0
// for ipcm_anon_send_msg, 8 for ipcm_msg_write_msg. Ownership passes on only with that value;
// after a failed pack or any other result the buffer is released here, so the cell does not end
// with it held.
int send_buffer(int (*send)(const MsgData *), uint8_t port, int ok)
{
	void *buf = ipcm_get_buff(32);
	if (buf == nullptr)
		return -12;
	MsgData msg = {};
	msg.port_id = port;
	int r = ipcm_data_packed(buf, 32, &msg);
	if (r == 0) {
		r = send(&msg);
		if (r == ok)
			return 0;
	}
	ipcm_release_buff(buf); // not taken: still ours
	// A result that is neither negative nor `ok` must still count as a failure, and Status::take
	// would ignore it. With ok = 8, a return of 4 becomes -1, while -5 is passed on.
	return r < 0 ? r : -1;
}

// Of the rows that call ipcm_port_common_init, only this one returns its failure. The others go on
// regardless, so their cells record what the next call makes of a port core that did not come up.
int row_port_core(ipcmsim::Simulator &)
{
	const int r = ipcm_port_common_init();
	if (r < 0)
		return r;
	Status st;
	void *buf = ipcm_get_buff(64);
	st.take(buf ? ipcm_release_buff(buf) : -12);
	ipcm_port_common_uninit();
	return st.value;
}

int row_anon_send(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	const int r = ipcm_anon_init();
	if (r != 0) {
		ipcm_port_common_uninit();
		return r;
	}
	Status st;
	st.take(ipcm_anon_send_param(5, 1, 7));
	st.take(send_buffer(ipcm_anon_send_msg, 5, 0));
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return st.value;
}

int row_anon_receive(ipcmsim::Simulator &sim)
{
	ipcm_port_common_init();
	// Reset and register before the channel opens: the count may be left over from an earlier
	// cell, and a message could arrive as soon as the channel is up.
	handled = 0;
	ipcm_anon_register_handle(count_handler, 0);
	const int r = ipcm_anon_init();
	if (r != 0) {
		ipcm_port_common_uninit();
		return r;
	}
	const uint8_t payload[16] = {1};
	sim.send_buffer(Node::anon, 5, 1, payload, sizeof(payload));
	sim.send_param(Node::anon, 5, 2, 3);
	once_open();
	// The handler must have been called exactly twice, once for the buffer and once for the
	// parameter, within 500 ms; a lost message gives -1.
	const bool both = ipcmtest::wait_until([] { return handled.load() == 2; }, 500ms);
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return both ? 0 : -1;
}

int row_msg_send(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	const int r = ipcm_msg_init();
	// ipcm_msg_init returns the channel's descriptor on success, so only a negative value is a
	// failure here, while the anon and sys rows treat anything but 0 as one.
	if (r < 0) {
		ipcm_port_common_uninit();
		return r;
	}
	Status st;
	MsgData msg = {};
	msg.port_id = 1;
	msg.func_type = 1;
	const int w = ipcm_msg_write_msg(&msg);
	// 8 is the only success: a short write, which take would ignore as a positive number, becomes
	// -1.
	st.take(w == 8 ? 0 : (w < 0 ? w : -1));
	st.take(send_buffer(ipcm_msg_write_msg, 1, 8));
	ipcm_msg_uninit();
	ipcm_port_common_uninit();
	return st.value;
}

int row_msg_receive(ipcmsim::Simulator &sim)
{
	ipcm_port_common_init();
	const int fd = ipcm_msg_init();
	if (fd < 0) {
		ipcm_port_common_uninit();
		return fd;
	}
	const uint8_t payload[16] = {1};
	sim.send_buffer(Node::msg, 5, 1, payload, sizeof(payload));
	sim.send_param(Node::msg, 5, 2, 3);
	once_open();
	Status st;
	// One turn for each of the two messages sent above. A failed read is recorded and the loop
	// goes on to the second message; a poll that times out after 500 ms gives -62 and ends the
	// loop, so a dead channel costs one wait, not two.
	for (int i = 0; i < 2; i++) {
		struct pollfd p = {fd, POLLIN, 0};
		const int w = poll(&p, 1, 500);
		if (w <= 0) {
			st.take(w < 0 ? -1 : -62);
			break;
		}
		uintptr_t slot = 0;
		const int n = ipcm_msg_read_data(&slot, 4095);
		st.take(n);
	}
	ipcm_msg_uninit();
	ipcm_port_common_uninit();
	return st.value;
}

int row_sys(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	const int r = ipcm_sys_init();
	if (r != 0) {
		ipcm_port_common_uninit();
		return r;
	}
	Status st;
	void *log = nullptr;
	st.take(ipcm_msg_sys_get_log(&log));
	// A call that succeeds but leaves the pointer null would look like a pass, so the row turns it
	// into a failure of its own, -14.
	if (st.value == 0 && log == nullptr)
		st.take(-14);
	st.take(ipcm_msg_sys_get_sysinfo());
	ipcm_sys_uninit();
	ipcm_port_common_uninit();
	return st.value;
}

int row_ctl(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	Status st;
	st.take(ipcm_ctl_4c(1));
	st.take(ipcm_msg_ctl_4d(2));
	MsgData msg = {};
	msg.func_type = 1;
	const int w = ipcm_common_send_msg(&msg);
	st.take(w == 8 ? 0 : (w < 0 ? w : -1));
	ipcm_port_common_uninit();
	return st.value;
}

// The C++ sends: the first failure as a negative number (-1 for the
// driver's refusal, else minus the errno). A failed buffer send must give
// the buffer back with nothing sent: -900 when it sent anyway, -901 when
// the buffer did not come back.
int cxx_status(std::error_code e)
{
	return e ? -e.value() : 0;
}

template <class Send>
int cxx_buffer_send(const ipcm::Port &port, ipcmsim::Simulator &sim, Node n, Send send)
{
	ipcm::Result<ipcm::Buffer> b = port.buffer(32);
	if (!b)
		return cxx_status(b.error());
	// Counted before the send, so that a descriptor which reached the node although the send
	// reported failure shows as a difference. This is checked before the buffer, so -900 wins when
	// both things went wrong.
	const size_t before = sim.received(n).size();
	ipcm::SendResult r = send(std::move(*b));
	if (r)
		return 0;
	if (sim.received(n).size() != before)
		return -900;
	if (!r.buffer())
		return -901;
	return cxx_status(r.error());
}

int row_cxx_anon_send(ipcmsim::Simulator &sim)
{
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port)
		return cxx_status(port.error());
	// `anon` is declared after `port` and so is destroyed before it: the channel goes first, then
	// the port under it. row_cxx_msg_write keeps the same order.
	ipcm::Result<ipcm::AnonChannel> anon = ipcm::AnonChannel::open(*port);
	if (!anon)
		return cxx_status(anon.error());
	Status st;
	st.take(cxx_status(anon->send_param(5, 1, 7).error()));
	st.take(cxx_buffer_send(*port, sim, Node::anon,
	                        [&](ipcm::Buffer &&b) { return anon->send(5, 2, std::move(b)); }));
	return st.value;
}

int row_cxx_msg_write(ipcmsim::Simulator &sim)
{
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port)
		return cxx_status(port.error());
	ipcm::Result<ipcm::MsgChannel> msg = ipcm::MsgChannel::open(*port);
	if (!msg)
		return cxx_status(msg.error());
	Status st;
	st.take(cxx_status(msg->write_param(1, 1, 7).error()));
	st.take(cxx_buffer_send(*port, sim, Node::msg,
	                        [&](ipcm::Buffer &&b) { return msg->write(1, 2, std::move(b)); }));
	return st.value;
}

// An exercise routine, with the port core (and its channel) around it.
template <int (*Routine)()> int row_msg_routine(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	// The routine's own result is the status, positive values included, as it does not go through
	// Status. Taking the routine as a template argument leaves each instance with the plain
	// signature that Row::run needs.
	const int r = Routine();
	ipcm_port_common_uninit();
	return r;
}

int row_test_send_msg(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	const int fd = ipcm_msg_init();
	// Bitwise or rather than ||, so both tests run and the result is 0 only when both gave 0. Two
	// different failures mix their bits: -12 | -5 is -1, so the status need not be a code that
	// either call returned.
	int r = fd < 0 ? fd : test_send_msg(5, 0, 300) | test_send_msg(6, 1, 1);
	ipcm_msg_uninit();
	ipcm_port_common_uninit();
	return r;
}

template <int (*Sender)()> int row_anon_routine(ipcmsim::Simulator &)
{
	ipcm_port_common_init();
	int r = anon_test_init();
	if (r == 0) {
		r = Sender();
		anon_test_uninit();
	}
	ipcm_port_common_uninit();
	return r;
}

int test_get_buff_routine()
{
	return test_get_buff();
}

struct Row {
	const char *name;
	int (*run)(ipcmsim::Simulator &);
};

const std::vector<Row> &rows()
{
	static const std::vector<Row> r = {
	    {"port_core", row_port_core},
	    {"anon_send", row_anon_send},
	    {"anon_receive", row_anon_receive},
	    {"msg_send", row_msg_send},
	    {"msg_receive", row_msg_receive},
	    {"cxx_anon_send", row_cxx_anon_send},
	    {"cxx_msg_write", row_cxx_msg_write},
	    {"sys", row_sys},
	    {"ctl", row_ctl},
	    {"test_msg_init_loop", row_msg_routine<test_msg_init_loop>},
	    {"test_msg_get_buff_loop", row_msg_routine<test_msg_get_buff_loop>},
	    {"test_get_buff", row_msg_routine<test_get_buff_routine>},
	    {"test_send_msg", row_test_send_msg},
	    {"anon_test_send_msg", row_anon_routine<anon_test_send_msg>},
	    {"anon_test_send_param", row_anon_routine<anon_test_send_param>},
	};
	return r;
}

// ---- The cells.

struct Cell {
	const char *row;
	const char *fault;
	int status;
	const char *err; // text of the first err line ("" = no err line); * = anything
};

void PrintTo(const Cell &c, std::ostream *os)
{
	*os << c.row << " x " << c.fault;
}

struct SenderCell {
	const char *fault;
	int status;
	const char *err;
	bool sent; // the line reached the companion core
};

struct ExerciseCell {
	const char *routine; // as the exercise runner names it
	const char *fault;
	int status; // the runner's exit status
	const char *err;
};

#include "matrix_cells.inc"

// `text` as `pattern` gives it, where * stands for any run of characters.
bool matches(const char *pattern, const char *text)
{
	if (*pattern == '\0')
		return *text == '\0';
	// The star first stands for nothing, then takes one more character on each retry. With "a*c"
	// against "abc", the empty run puts c against b and fails; taking b puts c against c and
	// matches. A lone star also accepts empty text, that is, no err line.
	if (*pattern == '*')
		return matches(pattern + 1, text) || (*text && matches(pattern, text + 1));
	return *text == *pattern && matches(pattern + 1, text + 1);
}

// The message of the first err line, without its newline; "" when none.
std::string first_err(const std::string &out)
{
	for (const std::string &l : ipcmtest::split_lines(out))
		if (l.compare(0, 5, "<err>") == 0) {
			// What follows the first ']' is kept, a leading space included: "<err>[x] no buffer"
			// gives " no buffer", and the cells must be written that way. A line without ']' is
			// returned whole.
			const size_t b = l.find(']');
			return b == std::string::npos ? l : l.substr(b + 1);
		}
	return "";
}

class Matrix : public ipcmtest::CoreTest, public testing::WithParamInterface<Cell>
{
};

TEST_P(Matrix, Cell)
{
	const Cell &c = GetParam();
	const Fault &f = fault(c.fault);
	const Row *row = nullptr;
	for (const Row &r : rows())
		if (std::string(r.name) == c.row)
			row = &r;
	ASSERT_NE(row, nullptr) << "no row " << c.row;

	ipcmsim::Config cfg;
	cfg.with_console(false);
	// The window starts 16 bytes past a page boundary. The pool, 0x9F200000 up to 0x9F300000,
	// still lies inside the window, which runs from 0x9F000010 up to 0x9F400010.
	if (f.window_unaligned)
		cfg.window(0x9F000010u, 0x400000u).pool(0x9F200000u, 0x100000u);
	ipcmsim::Simulator sim(cfg);
	// Taken after the simulator is built and compared while it still lives, so descriptors it
	// holds itself are in both counts and do not look like a leak of the row.
	const int fds = ipcmtest::open_fds();
	// The stored lambda refers to `sim`, a local of this test, so it must be replaced by the empty
	// one once the row has run; a later row would otherwise call into a destroyed simulator.
	if (f.once_open)
		once_open = [&] { f.inject(sim); };
	else
		f.inject(sim);

	ipcmtest::LogCapture log;
	log.start();
	const int status = row->run(sim);
	const std::string out = log.stop();
	once_open = [] {};
	const std::string err = first_err(out);
	if (std::getenv("IPCM_MATRIX_PRINT"))
		std::fprintf(stderr, "    Cell{\"%s\", \"%s\", %d, \"%s\"},\n", c.row, c.fault,
		             status, err.c_str());
	EXPECT_EQ(status, c.status);
	EXPECT_TRUE(matches(c.err, err.c_str())) << "first err line: " << err << "\n"
	                                         << out.substr(0, 3000);
	EXPECT_EQ(ipcmtest::open_fds(), fds) << "a descriptor leaked";
	for (Node n : {Node::core, Node::msg, Node::sys, Node::anon, Node::mem})
		EXPECT_EQ(sim.open_count(n), 0) << ipcmsim::node_name(n) << " left open";
	const ipcmsim::Accounts a = sim.accounts();
	if (!f.keeps_buffers) {
		EXPECT_TRUE(a.held.empty()) << a.held.size() << " buffers left held";
	}
	for (const std::string &v : a.violations)
		ADD_FAILURE() << v;
}

INSTANTIATE_TEST_SUITE_P(Faults, Matrix, testing::ValuesIn(cells),
                         [](const testing::TestParamInfo<Cell> &i) {
	                         // Test names must be unique within the suite and consist of letters,
	                         // digits and underscores, so a pair of row and fault may stand in the
	                         // table only once. Row sys with fault flush becomes sys_x_flush.
	                         return std::string(i.param.row) + "_x_" + i.param.fault;
                         });

// ---- The programs as a user starts them, under the ipcm_sim runner.

void PrintTo(const SenderCell &c, std::ostream *os)
{
	*os << "sender x " << c.fault;
}

void PrintTo(const ExerciseCell &c, std::ostream *os)
{
	*os << c.routine << " x " << c.fault;
}

// Runs `program args` under the runner with the fault; checks what every
// cell checks and returns the first err line.
ipcmtest::Result run_with_fault(const Fault &f, const std::string &program,
                                const std::vector<std::string> &args, std::string *err)
{
	std::vector<std::string> options = {"--no-console"};
	if (!f.runner_option.empty())
		options.push_back(f.runner_option);
	ipcmtest::Result r = ipcmtest::run_sim(options, program, args);
	*err = first_err(r.out);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.term_signal, 0);
	const ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	EXPECT_TRUE(rep.accounts) << r.err;
	EXPECT_EQ(rep.held, 0u) << r.err;
	EXPECT_TRUE(rep.violations.empty()) << r.err;
	return r;
}

class SenderMatrix : public testing::TestWithParam<SenderCell>
{
};

TEST_P(SenderMatrix, Cell)
{
	const SenderCell &c = GetParam();
	std::string err;
	const ipcmtest::Result r = run_with_fault(fault(c.fault), IPCM_E2E_SEND, {"a", "bc"}, &err);
	// One such entry anywhere in the trace is enough; how many messages got through is not
	// checked.
	const bool sent = r.trace.find("app->rtos") != std::string::npos;
	if (std::getenv("IPCM_MATRIX_PRINT"))
		std::fprintf(stderr, "    SenderCell{\"%s\", %d, \"%s\", %s},\n", c.fault, r.status,
		             err.c_str(), sent ? "true" : "false");
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_TRUE(matches(c.err, err.c_str())) << "first err line: " << err << "\n" << r.out;
	EXPECT_EQ(sent, c.sent) << r.trace;
}

INSTANTIATE_TEST_SUITE_P(Faults, SenderMatrix, testing::ValuesIn(sender_cells),
                         [](const testing::TestParamInfo<SenderCell> &i) {
	                         return std::string("sender_x_") + i.param.fault;
                         });

class ExerciseMatrix : public testing::TestWithParam<ExerciseCell>
{
};

TEST_P(ExerciseMatrix, Cell)
{
	const ExerciseCell &c = GetParam();
	std::vector<std::string> args = {"--settle", "0", c.routine};
	std::string err;
	const ipcmtest::Result r = run_with_fault(fault(c.fault), IPCM_E2E_EXERCISE, args, &err);
	if (std::getenv("IPCM_MATRIX_PRINT"))
		std::fprintf(stderr, "    ExerciseCell{\"%s\", \"%s\", %d, \"%s\"},\n", c.routine,
		             c.fault, r.status, err.c_str());
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_TRUE(matches(c.err, err.c_str())) << "first err line: " << err << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, ExerciseMatrix, testing::ValuesIn(exercise_cells),
                         [](const testing::TestParamInfo<ExerciseCell> &i) {
	                         std::string name =
	                             std::string(i.param.routine) + "_x_" + i.param.fault;
	                         // Routine names as the runner takes them may hold '-', which
	                         // GoogleTest does not allow in a test name: a-b becomes a_b. Two
	                         // routines that differ only in this character would clash.
	                         for (char &ch : name)
		                         if (ch == '-')
			                         ch = '_';
	                         return name;
                         });

} // namespace
