// SPDX-License-Identifier: MIT
//
// ipcmsim::Control against a running ipcm_sim: the example program ping
// (examples/python/ping.c) scripted from C++ through the control socket,
// and the refusals thrown with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "ipcmsim/control.hpp"
#include "runner_output.hpp"

using ipcmsim::Control;
using ipcmsim::ControlError;
using ipcmsim::Node;

namespace
{

std::vector<uint8_t> bytes(const std::string &s)
{
	return {s.begin(), s.end()};
}

// An empty payload leaves m.payload unset, so the match is then given by node and port alone; {}
// as the node likewise leaves that field unset.
Control::Match on(std::optional<Node> node, uint8_t port, const std::string &payload = "")
{
	Control::Match m;
	m.node = node;
	m.port = port;
	if (!payload.empty())
		m.payload = bytes(payload);
	return m;
}

// argv under the runner with a control socket; `script` runs while it does.
ipcmtest::Result run_with_control(const std::vector<std::string> &program,
                                  const std::function<void(Control &)> &script)
{
	ipcmtest::Scratch dir;
	const std::string sock = dir.file("control.sock");
	std::vector<std::string> argv = ipcmtest::emulator();
	argv.insert(argv.end(), {ipcmtest::runner_path(), "--control=" + sock, "--strict", "--"});
	argv.insert(argv.end(), program.begin(), program.end());
	// The Control is built inside the callback, which gets the pid of the started child, because
	// the socket exists only once the runner is up. `dir` holds the socket and outlives the whole
	// run.
	return ipcmtest::run(argv, {}, std::chrono::seconds(60), [&](pid_t) {
		Control ctl(sock, std::chrono::seconds(20));
		script(ctl);
	});
}

TEST(Control, ScriptsTheCompanionCoreOfARunningProgram)
{
	ipcmtest::Result r = run_with_control({PING, "one", "two"}, [](Control &ctl) {
		ipcmsim::Descriptor asked = ctl.expect(on(Node::msg, 5, "one"));
		EXPECT_TRUE(asked.to_rtos);
		EXPECT_TRUE(asked.flushed);
		EXPECT_EQ(asked.msg_id(), 1);
		ctl.send_buffer(Node::msg, 5, 1, "ONE", 3);
		ctl.expect(on({}, 5, "two"));
		// Asked while the program still waits for its last reply: the run,
		// and every connection with it, ends once it has that.
		ipcmsim::Accounts a = ctl.accounts();
		EXPECT_TRUE(a.violations.empty());
		EXPECT_GE(a.taken, 3u); // the two words and the reply
		// The reply is the first descriptor the companion core sent.
		std::vector<ipcmsim::Descriptor> all = ctl.capture();
		auto reply = std::find_if(all.begin(), all.end(),
		                          [](const ipcmsim::Descriptor &d) { return !d.to_rtos; });
		ASSERT_NE(reply, all.end());
		EXPECT_EQ(reply->payload, bytes("ONE"));
		EXPECT_EQ(reply->port(), 5);
		ctl.send_param(Node::msg, 5, 1, 7);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "reply: ONE\nreply: param 7\n");
}

TEST(Control, APlannedFaultFailsTheProgramsNextWrite)
{
	ipcmtest::Result r = run_with_control({PING, "one", "two"}, [](Control &ctl) {
		ctl.expect(on({}, 5, "one"));
		// Planned while ping still waits for its reply to 'one'. The reply on the next line lets
		// it go on to write 'two', so a fault set after that could come too late.
		ctl.fail(ipcmsim::Fault::write, uint32_t(Node::msg), -1, 1);
		ctl.send_param(Node::msg, 5, 1, 1);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("sending 'two' failed"), std::string::npos) << r.err;
}

TEST(Control, RefusalsAreThrownWithTheirCode)
{
	struct Case {
		const char *name;
		std::function<void(Control &)> call;
		const char *code;
	};
	const Case cases[] = {
	    {"nothing comes",
	     [](Control &c) { c.expect(on({}, 9), std::chrono::milliseconds(20)); }, "timed_out"},
	    {"payload too long",
	     [](Control &c) {
		     std::string big(5000, 'x');
		     c.send_buffer(Node::anon, 3, 1, big.data(), big.size());
	     },
	     "bad_request"},
	    {"pool exhausted",
	     [](Control &c) {
		     c.fail(ipcmsim::Fault::no_buffers, 0, 0, -1);
		     c.send_buffer(Node::anon, 3, 1, "x", 1);
	     },
	     "no_buffer"},
	};
	// ping waits for a reply that never comes while the cases run.
	run_with_control({PING, "x"}, [&](Control &ctl) {
		// The cases share one running program, so their order matters: a fault planned by one
		// could still hold in the next, and the exhausted pool therefore comes last.
		for (const Case &c : cases) {
			try {
				c.call(ctl);
				// Reached only if the call returned without throwing.
				ADD_FAILURE() << c.name << ": no error";
			} catch (const ControlError &e) {
				EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
			}
		}
		// A raw request does not throw on a refusal; the code is looked for in the reply text.
		EXPECT_NE(ctl.request("garbage").find("\"code\":\"bad_request\""),
		          std::string::npos);
		ctl.clear_faults();
		ctl.end();
	});
}

} // namespace
