// SPDX-License-Identifier: MIT
//
// Black-box runs under the ipcm_sim runner, and readers for what it writes:
// the trace of every descriptor that crossed and the final report.
#ifndef IPCM_TESTS_SUPPORT_RUNNER_OUTPUT_HPP
#define IPCM_TESTS_SUPPORT_RUNNER_OUTPUT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "child.hpp"

namespace ipcmtest
{

// The runner of this build.
const char *runner_path();

// The options that choose how the runner serves the program: none (the
// interposer, preloaded), or --kernel (the driver's twin in the kernel) with
// IPCM_TEST_SIM_MODE=kernel in the environment, which the kernel test bed
// sets to run the same expectations against the twin.
std::vector<std::string> sim_mode_options();

// ipcm_sim [sim_options] [--trace=FILE] -- program [args...], the runner
// started through the emulator in a cross build (it finds qemu-user for
// the program by itself). With `with_trace`, Result::trace holds the trace.
// The runner's options are sim_mode_options() first.
Result run_sim(const std::vector<std::string> &sim_options, const std::string &program,
               const std::vector<std::string> &args, bool with_trace = true,
               const std::vector<std::string> &env = {});

// ---------------------------------------------------------------------------
// The trace: one line per descriptor that crossed, as
//   app->rtos ipcm_anon port 2 msg 0 buffer pos 0x00000 len 5 flushed text "a bc\n"
//   rtos->app ipcm      port 1 msg 3 param 0x00001003 (4099) (queued #12)
//   rtos->app ipcm      port 1 msg 3 param 0x00001003 (4099) (delivered #12)
// What the companion core sends is traced when queued and again when the
// program reads it.

struct Crossing {
	bool to_rtos = false; // app->rtos; otherwise rtos->app
	std::string node;     // "ipcm_anon", "ipcm", ...
	unsigned port = 0, msg_id = 0;
	bool is_param = false;
	uint32_t param = 0;
	uint32_t pos = 0, len = 0;
	bool flushed = false;      // buffer messages to the companion core
	bool has_payload = false;  // the payload lay inside the pool
	std::string payload;       // its bytes
	std::string state;         // rtos->app: "queued" or "delivered"
	unsigned long long id = 0; // rtos->app: the number that ties the two
	bool delivered = false;    // parse_trace: a queued one was then delivered
	bool dropped = false;      // parse_trace: a queued one was then dropped unseen
	                           // by the library's uninit drain
};

bool parse_crossing(const std::string &line, Crossing &c);

// Every line of the trace, decoded, one crossing per descriptor (a
// "delivered" line marks its queued crossing); a line that does not read as
// a crossing is a test failure.
std::vector<Crossing> parse_trace(const std::string &trace);

std::vector<Crossing> crossings(const std::vector<Crossing> &all, bool to_rtos,
                                const std::string &node);

// ---------------------------------------------------------------------------
// The final report on the runner's standard error.

struct Report {
	bool accounts = false; // the "pool:" line was there
	unsigned long taken = 0, returned = 0, held = 0;
	bool clean = false; // "ipcm_sim: no violations"
	std::vector<std::string> violations;
};

Report parse_report(const std::string &err);

} // namespace ipcmtest

#endif // IPCM_TESTS_SUPPORT_RUNNER_OUTPUT_HPP
