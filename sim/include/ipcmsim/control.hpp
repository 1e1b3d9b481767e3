// SPDX-License-Identifier: MIT
//
// ipcmsim::Control: the control connection of a running ipcm_sim
// (--control=PATH) from C++: a test drives the simulated companion core of
// a program that runs under the runner in another process. Each call is one
// request and its answer (docs/control.md); a refused request throws
// ControlError, a lost connection std::system_error.
//
//   ipcmsim::Control ctl("/tmp/t/ctl.sock");
//   ctl.send_param(ipcmsim::Node::msg, 5, 1, 42);
//   ipcmsim::Control::Match m;
//   m.port = 5;
//   ipcmsim::Descriptor d = ctl.expect(m, std::chrono::seconds(2));
//   ctl.fail(ipcmsim::Fault::write, uint32_t(ipcmsim::Node::msg), -1, 1);
//   ipcmsim::Accounts a = ctl.accounts();
#ifndef IPCMSIM_CONTROL_HPP
#define IPCMSIM_CONTROL_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim
{

// A request the simulator answered with an error: its code ("bad_request",
// "timed_out", "ended", "no_buffer", ...) and what it said.
class ControlError : public std::runtime_error
{
public:
	ControlError(std::string code, const std::string &message)
	    : std::runtime_error(code + ": " + message), code_(std::move(code))
	{
	}
	const std::string &code() const noexcept { return code_; }

private:
	std::string code_;
};

class Control
{
public:
	// What expect() waits for: the fields given; a descriptor from the
	// program matches when it has all of them.
	struct Match {
		std::optional<Node> node;
		std::optional<uint8_t> port, msg_id;
		std::optional<bool> is_param;
		std::optional<uint32_t> param;
		std::optional<std::vector<uint8_t>> payload; // the whole payload
	};

	// Connects to the socket at `path`, retrying for `wait` while it is not
	// there yet. Throws std::system_error when it cannot.
	explicit Control(const std::string &path,
	                 std::chrono::milliseconds wait = std::chrono::seconds(5));
	~Control();
	Control(Control &&o) noexcept;
	Control &operator=(Control &&o) noexcept;
	Control(const Control &) = delete;
	Control &operator=(const Control &) = delete;

	// One request line as it is (without its newline); the answer line.
	std::string request(const std::string &line);

	// The companion core sends a parameter message, or a buffer message
	// with this payload (its pool position returned).
	void send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t value);
	uint32_t send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, size_t len);
	// Any fault of the fault table, as Simulator::fail() takes it (count
	// < 0: until cleared).
	void fail(Fault kind, uint32_t target, int value, int count);
	void hang_up(Node n);
	void clear_faults();

	// The pool's accounts and the violations so far.
	Accounts accounts();
	// What the console on port 2 showed so far.
	std::vector<std::string> console_lines();
	// Every descriptor that crossed after sequence number `after`.
	std::vector<Descriptor> capture(uint64_t after = 0);
	// Waits at most `timeout` for a descriptor from the program that
	// matches, after the one this connection's previous expect() matched.
	// Throws ControlError "timed_out", or "ended" when the program ended.
	Descriptor expect(const Match &m,
	                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
	// Ends the program (SIGTERM to its group, SIGKILL 2 s later).
	void end();

private:
	int fd_ = -1;
	std::string pending_; // read past the last answer
	uint64_t id_ = 0;
};

} // namespace ipcmsim

#endif // IPCMSIM_CONTROL_HPP
