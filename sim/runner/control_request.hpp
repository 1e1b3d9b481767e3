// SPDX-License-Identifier: MIT
//
// The requests of the control connection (ipcm_sim --control=PATH): one
// flat JSON object a line in, one JSON object a line out, answered against
// the Simulator of the run (docs/control.md). A request that cannot be
// read, or names anything unknown, is answered with an error and changes
// nothing; every other request has only its documented effect.
#ifndef IPCM_SIM_RUNNER_CONTROL_REQUEST_HPP
#define IPCM_SIM_RUNNER_CONTROL_REQUEST_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

// The protocol's version, in every request's "v" (when given) and in the
// answer to "hello".
constexpr unsigned control_version = 1;
// The longest request line taken, newline excluded.
constexpr size_t control_request_max = 64 * 1024;
// The longest wait an "expect" may ask for.
constexpr std::chrono::milliseconds control_wait_max{600 * 1000};

// What a request may do to the run besides the simulator.
class RunHooks
{
public:
	virtual ~RunHooks() = default;
	// Ends the program as a timeout would.
	virtual void end_run() = 0;
	// False once the program has ended (or the run is being stopped).
	virtual bool running() const = 0;
};

// What one connection remembers between its requests.
struct ControlSession {
	uint64_t expect_after = 0; // "expect" looks at descriptors after this seq
};

// The answer to one request line (without the newline). `wait_max` bounds
// every wait a request asks for.
std::string control_answer(Simulator &sim, RunHooks &hooks, ControlSession &session,
                           std::string_view line,
                           std::chrono::milliseconds wait_max = control_wait_max);

// An error answer that names no request (a line too long, a connection
// refused).
std::string control_error(const std::string &code, const std::string &message);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CONTROL_REQUEST_HPP
