// SPDX-License-Identifier: MIT
//
// The examples run end to end under the ipcm_sim runner, each C example
// beside its C++ twin: same arguments, same simulated companion core, the
// same standard output and exit status, and a clean pool at the end. The
// event loops each take a burst of 10,000 echoed messages on either channel
// under --strict; a loop whose library is not installed is skipped.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "runner_output.hpp"

namespace
{

struct Program {
	const char *lang;
	const char *name;
	std::string path;
	const char *missing = ""; // why the program was not built
};

#ifndef IPCM_EXAMPLE_LOOP_EPOLL_MISSING
#define IPCM_EXAMPLE_LOOP_EPOLL_MISSING ""
#endif
#ifndef IPCM_EXAMPLE_LOOP_LIBUV_MISSING
#define IPCM_EXAMPLE_LOOP_LIBUV_MISSING ""
#endif
#ifndef IPCM_EXAMPLE_LOOP_ASIO_MISSING
#define IPCM_EXAMPLE_LOOP_ASIO_MISSING ""
#endif
#ifndef IPCM_EXAMPLE_LOOP_SDEVENT_MISSING
#define IPCM_EXAMPLE_LOOP_SDEVENT_MISSING ""
#endif
#ifndef IPCM_EXAMPLE_LOOP_GLIB_MISSING
#define IPCM_EXAMPLE_LOOP_GLIB_MISSING ""
#endif

const std::vector<Program> programs = {
    {"C", "send_line", IPCM_EXAMPLE_C_SEND_LINE},
    {"C", "anon_listen", IPCM_EXAMPLE_C_ANON_LISTEN},
    {"C", "msg_read", IPCM_EXAMPLE_C_MSG_READ},
    {"Cxx", "send_line", IPCM_EXAMPLE_CXX_SEND_LINE},
    {"Cxx", "anon_listen", IPCM_EXAMPLE_CXX_ANON_LISTEN},
    {"Cxx", "msg_read", IPCM_EXAMPLE_CXX_MSG_READ},
    {"Cxx", "event_loop", IPCM_EXAMPLE_CXX_EVENT_LOOP},
    {"Loop", "loop_epoll", IPCM_EXAMPLE_LOOP_EPOLL, IPCM_EXAMPLE_LOOP_EPOLL_MISSING},
    {"Loop", "loop_libuv", IPCM_EXAMPLE_LOOP_LIBUV, IPCM_EXAMPLE_LOOP_LIBUV_MISSING},
    {"Loop", "loop_asio", IPCM_EXAMPLE_LOOP_ASIO, IPCM_EXAMPLE_LOOP_ASIO_MISSING},
    {"Loop", "loop_sdevent", IPCM_EXAMPLE_LOOP_SDEVENT, IPCM_EXAMPLE_LOOP_SDEVENT_MISSING},
    {"Loop", "loop_glib", IPCM_EXAMPLE_LOOP_GLIB, IPCM_EXAMPLE_LOOP_GLIB_MISSING},
};

struct Case {
	const char *name;
	const char *program;
	std::vector<std::string> sim_options;
	std::vector<std::string> args;
	int status;
	std::string out;         // the whole standard output
	std::string err_line;    // a line that standard error holds, when not empty
	unsigned long taken = 0; // pool buffers taken over the run, all returned
};

const std::string x150(150, 'x');

// A burst of 10,000 on each channel: every fourth message is a buffer
// message, so 2,500 buffers are taken on each.
const std::vector<std::string> burst_sim = {"--strict", "--echo=msg", "--echo=anon"};
std::string burst_out(const std::string &name)
{
	return name + ": msg 10000/10000, anon 10000/10000, 0 dropped, in order and intact\n";
}

const Case cases[] = {
    {"SendLine",
     "send_line",
     {},
     {"hello", "world"},
     0,
     "sent 12 bytes to port 2\n",
     "[rtos console] hello world",
     1},
    {"SendLineRefused", "send_line", {"--fail-write=anon"}, {"hello"}, 1, "", "", 1},
    {"SendLineUsage", "send_line", {}, {}, 2, "", "", 0},
    {"AnonListen",
     "anon_listen",
     {"--send=anon:3:1:param:42", "--send=anon:4:2:hex:68690a01"},
     {"2", "30"},
     0,
     "port 3 msg 1 param 42 (0x2a)\n"
     "port 4 msg 2 buffer 4 bytes: hi\\n\\x01\n",
     "",
     1},
    {"AnonListenTimesOut",
     "anon_listen",
     {},
     {"1", "1"},
     1,
     "",
     "anon_listen: 0 of 1 messages in 1 s",
     0},
    {"MsgReadPiecewise",
     "msg_read",
     {"--send=msg:1:0:text:" + x150, "--send=msg:1:5:param:7"},
     {"64", "2", "30"},
     0,
     "port 1 msg 0 piece 64 bytes, 86 to come: " + x150.substr(0, 64) +
         "\n"
         "port 1 msg 0 piece 64 bytes, 22 to come: " +
         x150.substr(0, 64) +
         "\n"
         "port 1 msg 0 piece 22 bytes, 0 to come: " +
         x150.substr(0, 22) +
         "\n"
         "port 1 msg 5 param 7 (0x7)\n",
     "",
     1},
    {"EventLoop",
     "event_loop",
     {"--echo=msg"},
     {"3"},
     0,
     "tick 1: sent\nport 1 msg 1 param 1\n"
     "tick 2: sent\nport 1 msg 1 param 2\n"
     "tick 3: sent\nport 1 msg 1 param 3\n"
     "3 ticks sent, 3 messages received\n",
     "",
     0},
    {"EpollLevel",
     "loop_epoll",
     burst_sim,
     {"level", "10000"},
     0,
     burst_out("epoll-level"),
     "",
     5000},
    {"EpollEdge", "loop_epoll", burst_sim, {"edge", "10000"}, 0, burst_out("epoll-edge"), "", 5000},
    {"Libuv", "loop_libuv", burst_sim, {"10000"}, 0, burst_out("libuv"), "", 5000},
    {"Asio", "loop_asio", burst_sim, {"10000"}, 0, burst_out("asio"), "", 5000},
    {"SdEvent", "loop_sdevent", burst_sim, {"10000"}, 0, burst_out("sd-event"), "", 5000},
    {"Glib", "loop_glib", burst_sim, {"10000"}, 0, burst_out("glib"), "", 5000},
};

struct Run {
	const Program *program;
	const Case *c;
};

void PrintTo(const Run &r, std::ostream *os)
{
	*os << r.program->lang << r.c->name;
}

std::vector<Run> runs()
{
	std::vector<Run> v;
	for (const Program &p : programs)
		for (const Case &c : cases)
			if (std::string(c.program) == p.name)
				v.push_back({&p, &c});
	return v;
}

class ExampleE2e : public testing::TestWithParam<Run>
{
};

TEST_P(ExampleE2e, OutputStatusAndPool)
{
	const Case &c = *GetParam().c;
	if (GetParam().program->path.empty())
		GTEST_SKIP() << GetParam().program->missing;
	ipcmtest::Result r = ipcmtest::run_sim(c.sim_options, GetParam().program->path, c.args);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	EXPECT_EQ(r.out, c.out) << r.err;
	if (!c.err_line.empty()) {
		EXPECT_TRUE(ipcmtest::has_line(r.err, c.err_line)) << r.err;
	}

	ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	ASSERT_TRUE(rep.accounts) << r.err;
	EXPECT_EQ(rep.taken, c.taken);
	EXPECT_EQ(rep.returned, c.taken);
	EXPECT_EQ(rep.held, 0u);
	EXPECT_TRUE(rep.violations.empty()) << rep.violations.front();
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleE2e, testing::ValuesIn(runs()), [](const auto &info) {
	return std::string(info.param.program->lang) + info.param.c->name;
});

} // namespace
