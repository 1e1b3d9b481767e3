// SPDX-License-Identifier: MIT
//
// ipcm_exercise: runs exercise routines by name, with the set-up each one
// needs, and tells by its exit status whether the channel and the pool
// behaved.
//
// The diagnostic log goes to standard output as the library writes it; the
// runner's own summary lines go to standard error. The runner sees every
// line through a log sink that writes it out unchanged and counts the err
// lines: a routine during which one was logged has failed, whatever its own
// result.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipcm.h"
#include "ipcm_exercise.h"
#include "ipcmcli/messages.hpp"
#include "ipcmcli/once.hpp"
#include "ipcmcli/parse.hpp"

namespace
{

// Must equal kSendMsgPasses: anon_routine adds it to the number of messages it waits for, and the
// sender itself reports no count.
constexpr int kAnonMsgSends = 100;
// Follows from the sender's loops: ports 2, 17, ... 242 are 17 values and message ids 0, 9, ...
// 126 are 15, so 17 * 15 = 255. Change it with the kParam constants.
constexpr int kAnonParamSends = 255;

// Filled by main, which range-checks each number before storing it; the narrowing casts in
// run_routine rely on that.
struct Options {
	int msg_id = 0;
	int msg_type = 0;
	long count = 0;
	int read_mode = 0;
	long settle_ms = 2000;
	bool require_echo = false;
};

// Messages that reached the validating handler while an anonymous exercise
// ran, and those it refused. Written on the receive thread.
std::atomic<unsigned> anon_received{0};
std::atomic<unsigned> anon_failed{0};

// Err lines logged since the running routine started, on either thread.
std::atomic<unsigned> err_lines{0};

void counting_sink(void *context, int level, const char *line, size_t len)
{
	(void)context;
	// Written by length, not as a format string, so percent signs in a line come out as they are.
	std::fwrite(line, 1, len, stdout);
	if (level == IPCM_LOG_ERR)
		err_lines.fetch_add(1, std::memory_order_relaxed);
}

// Takes the place of _anon_msg_process as the registered handler and calls it with the magic value
// it insists on. A refused message counts in both totals: 100 arrivals with 3 bad ones give 100
// received, 3 failed. Results of zero or more count as accepted.
int counting_handler(uintptr_t user_data, const AnonMsg *msg)
{
	(void)user_data;
	int ret = _anon_msg_process(IPCM_EXERCISE_REG_MAGIC, msg);
	anon_received.fetch_add(1, std::memory_order_relaxed);
	if (ret < 0)
		anon_failed.fetch_add(1, std::memory_order_relaxed);
	return ret;
}

const char synopsis[] = "[OPTIONS] ROUTINE...";

void usage(FILE *out)
{
	std::fputs("Usage: ipcm_exercise [OPTIONS] ROUTINE...\n"
	           "\n"
	           "Runs ipcm exercise routines in the order given, each with the set-up it\n"
	           "needs (port core, message channel, anonymous channel) and its tear-down.\n"
	           "The library's diagnostic lines go to standard output; a summary line per\n"
	           "routine goes to standard error.\n"
	           "\n"
	           "Routines:\n"
	           "  msg-init-loop      open and close the message channel 100 times\n"
	           "  msg-get-buff-loop  take and return 100 pool buffers of sweeping sizes\n"
	           "  get-buff           hold eight buffers of rising size at once, 100 times\n"
	           "  common             msg-get-buff-loop, then get-buff (it has no result:\n"
	           "                     only its err lines fail it)\n"
	           "  send-msg           send one reply to port 1 on the message channel\n"
	           "                     (--msg-id, --type, --count)\n"
	           "  recv-msg-loop      answer messages on the message channel until 20 have\n"
	           "                     been answered (--mode); waits as long as nothing comes\n"
	           "  anon-send-msg      send 100 buffer messages to port 2 and validate what\n"
	           "                     comes back\n"
	           "  anon-send-param    send 255 parameter messages over ports 2..242 and\n"
	           "                     validate what comes back\n"
	           "  anon-all           anon-send-msg and anon-send-param on one channel\n"
	           "\n"
	           "Options:\n"
	           "  --log-level N      diagnostic log level: 0 silent, 1 err, 2 +warning,\n"
	           "                     3 +info (default), 4 or more +debug\n"
	           "  --msg-id N         send-msg: msg_id, 0..255 (low 7 bits sent; default 0)\n"
	           "  --type N           send-msg: 0 buffer message, 1..255 parameter message\n"
	           "                     (default 0)\n"
	           "  --count N          send-msg: count, a signed 32-bit number (default 0)\n"
	           "  --mode MODE        recv-msg-loop: payload (default) or descriptor\n"
	           "  --settle MS        anonymous exercises: how long to wait after the last\n"
	           "                     send for the companion core's messages (default 2000)\n"
	           "  --require-echo     anonymous exercises: fail unless the companion core\n"
	           "                     sent back as many messages as were sent\n"
	           "  -h, --help         show this text and exit\n"
	           "  --version          show the library's version and exit\n"
	           "\n"
	           "A routine during which the log shows an err line is reported FAILED with\n"
	           "the count of such lines, whatever the routine returned (lines that the log\n"
	           "level hides are not counted).\n"
	           "\n"
	           "Exit status: 0 when every routine succeeded; 1 when a routine or its\n"
	           "set-up failed, an err line was logged, or a received message failed\n"
	           "validation; 2 for a usage error; 3 when a device node of the driver\n"
	           "is missing (is the ipcm driver loaded?).\n",
	           out);
}

// On failure *out keeps its old value. The bounds are longs, so a value within them survives the
// conversion from int64_t.
bool parse_long(const char *text, long min, long max, long *out)
{
	int64_t v;
	if (text == nullptr || !ipcmcli::parse_int(text, min, max, &v))
		return false;
	*out = long(v);
	return true;
}

// The routine's summary line; err lines logged while it ran fail it. Returns
// whether the routine succeeded.
bool report(const char *routine, bool ok, const char *detail)
{
	// Reading and zeroing in one step means a line logged meanwhile on the receive thread is
	// either in this count or left in the counter, not lost between a load and a store.
	unsigned errs = err_lines.exchange(0, std::memory_order_relaxed);
	// Holds the suffix for err lines. Detail "result 0" with two err lines prints "FAILED, result
	// 0, 2 err lines"; an empty detail with one prints "FAILED, 1 err line", the separator coming
	// from the final format instead.
	char counted[48] = "";
	if (errs != 0) {
		ok = false;
		std::snprintf(counted, sizeof(counted), "%s%u err line%s", detail[0] ? ", " : "",
		              errs, errs == 1 ? "" : "s");
	}
	// Standard output may be buffered; flushing it first keeps the log lines ahead of their
	// summary when both streams go to the same place.
	std::fflush(stdout);
	std::fprintf(stderr, "%s: %s%s%s%s\n", routine, ok ? "ok" : "FAILED",
	             detail[0] || counted[0] ? ", " : "", detail, counted);
	return ok;
}

// Reports the routine failed because the call `what` returned `ret`.
bool report_returned(const char *routine, const char *what, int ret)
{
	char detail[64];
	std::snprintf(detail, sizeof(detail), "%s returned %d", what, ret);
	return report(routine, false, detail);
}

// Runs body between ipcm_port_common_init and ipcm_port_common_uninit.
template <typename Body> bool with_port_core(const char *routine, Body body)
{
	// A negative result means nothing was opened, so the body is skipped and there is no uninit.
	// Otherwise the body makes its own report, and this wrapper only passes the verdict on.
	int fd = ipcm_port_common_init();
	if (fd < 0)
		return report_returned(routine, "ipcm_port_common_init", fd);
	bool ok = body();
	ipcm_port_common_uninit();
	return ok;
}

// Runs body with the message channel open; body gets its descriptor.
template <typename Body> bool with_msg_channel(const char *routine, Body body)
{
	// The port core is the outer layer and the channel the inner one, so they close in reverse
	// order. If ipcm_msg_init fails, returning from the lambda still lets with_port_core undo its
	// part.
	return with_port_core(routine, [&]() {
		int fd = ipcm_msg_init();
		if (fd < 0)
			return report_returned(routine, "ipcm_msg_init", fd);
		bool ok = body(fd);
		ipcm_msg_uninit();
		return ok;
	});
}

bool result_routine(const char *routine, int (*fn)(void), bool need_port_core)
{
	// Only a result of exactly 0 is a success; positive values fail just as negative ones do.
	auto run = [&]() {
		int ret = fn();
		char detail[32];
		std::snprintf(detail, sizeof(detail), "result %d", ret);
		return report(routine, ret == 0, detail);
	};
	if (!need_port_core)
		return run();
	return with_port_core(routine, run);
}

// Anonymous exercise: open the channel with a counting wrapper around the
// validating handler, run the senders, wait for the companion core's
// messages, and summarise.
bool anon_routine(const char *routine, bool send_msg, bool send_param, const Options &opt)
{
	return with_port_core(routine, [&]() {
		int ret = anon_test_init();
		if (ret != 0)
			return report_returned(routine, "anon_test_init", ret);
		// Zeroed before counting_handler is registered, so no counted message is wiped. The reset
		// is needed because one command line can name several anonymous routines.
		anon_received.store(0);
		anon_failed.store(0);
		// anon_test_init has registered the bare validating handler; this second registration puts
		// the counting one in its place.
		ret = ipcm_anon_register_handle(counting_handler, IPCM_EXERCISE_REG_MAGIC);
		if (ret != 0) {
			// The early return skips the close further down, so the channel is closed here;
			// with_port_core still releases the port core.
			anon_test_uninit();
			return report_returned(routine, "ipcm_anon_register_handle", ret);
		}

		bool ok = true;
		unsigned sent = 0;
		// A sender goes on after a failed send and returns the result of the last send it tried.
		// Earlier failures show up as err lines, which report turns into a failure.
		auto run_sender = [&](const char *what, int (*sender)(void), unsigned sends) {
			int r = sender();
			// Adds the planned number, whether or not each send worked; anon-all reaches 100 + 255
			// = 355. If some sends failed, fewer messages may come back and the wait below can run
			// to its deadline.
			sent += sends;
			if (r != 0) {
				std::fprintf(stderr, "%s: %s returned %d\n", routine, what, r);
				ok = false;
			}
		};
		if (send_msg)
			run_sender("anon_test_send_msg", anon_test_send_msg, kAnonMsgSends);
		if (send_param)
			run_sender("anon_test_send_param", anon_test_send_param, kAnonParamSends);

		// The time starts once the senders are done; messages that came back while they ran are
		// already counted. The steady clock keeps the wait unaffected by changes to the system
		// time.
		auto deadline =
		    std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.settle_ms);
		// Ends as soon as the count reaches the number sent, so the full settle time passes only
		// when messages are missing. With --settle 0 there is no wait at all.
		while (anon_received.load() < sent && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		// Closed before report is called, so err lines logged while closing still count against
		// this routine.
		anon_test_uninit();

		unsigned received = anon_received.load();
		unsigned failed = anon_failed.load();
		std::fflush(stdout);
		std::fprintf(stderr, "%s: %u received, %u failed\n", routine, received, failed);
		if (failed != 0)
			ok = false;
		// Without --require-echo a silent companion core is no failure: 0 received of 100 sent can
		// still be ok. More messages than were sent also satisfy the check.
		if (opt.require_echo && received < sent) {
			std::fprintf(stderr, "%s: expected %u messages back\n", routine, sent);
			ok = false;
		}
		return report(routine, ok, "");
	});
}

// Compares the name with each routine in turn; the names here and in known_routine must stay the
// same set.
bool run_routine(const std::string &name, const Options &opt)
{
	const char *routine = name.c_str();
	// Tear-down runs after a routine's report, so err lines from it may still be in the counter;
	// without this reset they would be charged to the next routine.
	err_lines.store(0, std::memory_order_relaxed);

	if (name == "msg-init-loop")
		return result_routine(routine, test_msg_init_loop, false);
	if (name == "msg-get-buff-loop")
		return result_routine(routine, test_msg_get_buff_loop, true);
	if (name == "get-buff")
		return result_routine(routine, test_get_buff, true);
	if (name == "common") {
		return with_port_core(routine, [&]() {
			ipcm_test_common();
			// The routine has no result to pass, so true is only a starting value that report
			// overrides when err lines were counted.
			return report(routine, true, "");
		});
	}
	if (name == "send-msg") {
		return with_msg_channel(routine, [&](int) {
			int ret = test_send_msg(static_cast<uint8_t>(opt.msg_id),
			                        static_cast<uint8_t>(opt.msg_type),
			                        static_cast<int32_t>(opt.count));
			return report(routine, ret == 0, "");
		});
	}
	if (name == "recv-msg-loop") {
		return with_msg_channel(routine, [&](int fd) {
			int ret = test_recv_msg_loop(fd, static_cast<uint8_t>(opt.read_mode));
			return report(routine, ret == 0, "");
		});
	}
	if (name == "anon-send-msg")
		return anon_routine(routine, true, false, opt);
	if (name == "anon-send-param")
		return anon_routine(routine, false, true, opt);
	if (name == "anon-all")
		return anon_routine(routine, true, true, opt);
	// Reached only by a name that known_routine accepts but no branch above handles; it fails
	// without a summary line.
	return false;
}

// Lets main reject a bad name before anything runs. A routine added to run_routine but not here
// cannot be started.
bool known_routine(const std::string &name)
{
	static const char *const names[] = {"msg-init-loop", "msg-get-buff-loop", "get-buff",
	                                    "common",        "send-msg",          "recv-msg-loop",
	                                    "anon-send-msg", "anon-send-param",   "anon-all"};
	for (const char *n : names)
		if (name == n)
			return true;
	return false;
}

// The options with a value; a second one would quietly replace the first.
bool takes_one_value(const std::string &arg)
{
	// --require-echo is left out because giving it twice changes nothing.
	static const char *const names[] = {"--log-level", "--msg-id", "--type",
	                                    "--count",     "--settle", "--mode"};
	for (const char *n : names)
		if (arg == n)
			return true;
	return false;
}

int usage_error(const std::string &what)
{
	// The text can contain what the user typed, so it goes through "%s" and is not used as the
	// format.
	ipcmcli::error_line("ipcm_exercise", "%s", what.c_str());
	ipcmcli::usage_lines("ipcm_exercise", synopsis);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	Options opt;
	std::vector<std::string> routines;
	ipcmcli::GivenOnce given;

	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		// Captures i by reference and moves it onto the value, which the loop then steps past. The
		// value is taken whatever it starts with, so "--count -5" gives -5 and is not read as an
		// option.
		auto value = [&](long min, long max, long *out) {
			if (i + 1 >= argc)
				return false;
			return parse_long(argv[++i], min, max, out);
		};
		long v = 0;
		// Matches the whole argument, so "--count=5" is not caught here and ends as an unknown
		// option.
		if (takes_one_value(arg) && !given.first(arg))
			return usage_error(ipcmcli::repeated_option(arg));
		if (arg == "-h" || arg == "--help") {
			usage(stdout);
			return 0;
		} else if (arg == "--version") {
			std::printf("ipcm_exercise (ipcm) %s\n", ipcm_version());
			return 0;
		} else if (arg == "--log-level") {
			if (!value(INT_MIN, INT_MAX, &v))
				return usage_error("--log-level needs a number");
			// Applied at once and not kept in Options, so it holds for all the routines, wherever
			// it stands among the arguments.
			ipcm_set_log_level(static_cast<int>(v));
		} else if (arg == "--msg-id") {
			if (!value(0, 255, &v))
				return usage_error("--msg-id needs a number 0..255");
			opt.msg_id = static_cast<int>(v);
		} else if (arg == "--type") {
			if (!value(0, 255, &v))
				return usage_error("--type needs a number 0..255");
			opt.msg_type = static_cast<int>(v);
		} else if (arg == "--count") {
			if (!value(INT32_MIN, INT32_MAX, &v))
				return usage_error("--count needs a signed 32-bit number");
			opt.count = v;
		} else if (arg == "--settle") {
			if (!value(0, 3600000, &v))
				return usage_error("--settle needs milliseconds");
			opt.settle_ms = v;
		} else if (arg == "--mode") {
			if (i + 1 >= argc)
				return usage_error("--mode needs payload or descriptor");
			std::string mode = argv[++i];
			if (mode == "payload")
				opt.read_mode = 0;
			else if (mode == "descriptor")
				opt.read_mode = 1;
			else
				return usage_error("unknown mode '" + mode + "'");
		} else if (arg == "--require-echo") {
			opt.require_echo = true;
		} else if (arg == "--") {
			// Everything after "--" is a routine name, even with a leading dash. The inner loop
			// leaves i at argc, which ends the outer loop too.
			for (i++; i < argc; i++)
				routines.emplace_back(argv[i]);
		} else if (!arg.empty() && arg[0] == '-') {
			return usage_error("unknown option '" + arg + "'");
		} else {
			routines.push_back(arg);
		}
	}

	if (routines.empty())
		return usage_error("no routine given");
	// All names are checked before the first routine starts, so a typo in the last one does not
	// surface only after the others have run; recv-msg-loop alone can wait without limit.
	for (const auto &r : routines)
		if (!known_routine(r))
			return usage_error("unknown routine '" + r + "'");

	ipcm_set_log_sink(counting_sink, nullptr);
	bool ok = true;
	// A failure does not stop the run: the remaining routines still execute, and ok stays false
	// once cleared.
	for (const auto &r : routines)
		if (!run_routine(r, opt))
			ok = false;
	ipcm_set_log_sink(nullptr, nullptr);
	std::fflush(stdout);
	std::string missing;
	// Looked at only after a failure, so a fully successful run exits with 0. When a node is
	// missing, its status replaces the plain 1.
	if (!ok && ipcmcli::driver_missing(&missing)) {
		ipcmcli::error_line("ipcm_exercise", "%s", missing.c_str());
		return ipcmcli::status_no_driver;
	}
	return ok ? 0 : 1;
}
