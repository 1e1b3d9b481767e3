// SPDX-License-Identifier: MIT
//
// The command line of ipcm_sim: one table of its options (the faults' rows
// made from the fault table), which parses them and writes the usage text,
// and the exit statuses of the runner itself.
#ifndef IPCM_SIM_RUNNER_OPTIONS_HPP
#define IPCM_SIM_RUNNER_OPTIONS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

constexpr int status_timed_out = 124;
constexpr int status_strict = 121;  // --strict found violations
constexpr int status_stalled = 122; // a --play scenario stalled
constexpr int status_failed = 125;  // the runner itself failed (a bad option, ...)
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;
constexpr int status_diverged = 123; // --replay-check found the traffic differing

// The smallest alignment of pool buffers the runner takes (word-aligned
// payloads).
constexpr uint32_t min_align = 4;

struct Send {
	Node node;
	uint8_t port, msg_id;
	bool param;
	uint32_t value;
	std::vector<uint8_t> payload;
};

struct PlannedFault {
	Fault kind;
	uint32_t target;
	int value, count;
};

// How --trace writes: decoded lines, or a capture in one of its formats.
enum class TraceFormat { text, jsonl, pcapng };

struct Options {
	Config cfg;
	std::vector<PlannedFault> faults;
	std::vector<Send> sends;
	std::string log_text;
	bool log_text_set = false;
	std::string log_file;
	std::string trace, report, preload, emulator;
	TraceFormat trace_format = TraceFormat::text; // --trace-format
	std::string replay;                           // --replay=FILE: the capture to play
	double replay_speed = 0;                      // --replay-speed (0: not given)
	bool replay_asap = false, replay_check = false;
	std::vector<std::pair<uint32_t, uint32_t>> replay_ignore; // payload bytes FIRST..LAST
	bool report_json = false;                                 // --report-format=json
	std::string control;             // --control=PATH: the control socket
	bool control_by_program = false; // --control-by-program
	bool kernel = false;             // --kernel: the driver's twin in this kernel serves PROGRAM
	bool quiet = false, strict = false;
	double timeout = 0; // seconds; 0: none
	// Seconds the program's descendants may keep their connection to the
	// runner after the program's exit.
	double exit_grace = 2;
	std::string play;
	std::vector<std::pair<bool, int>> corrupt;
	std::vector<char *> program;
};

// Reports a usage error (or a failure of the runner) and exits with
// status_failed.
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// s cut at each sep, into at most max_parts parts (the last takes the rest).
std::vector<std::string> split(const std::string &s, char sep, size_t max_parts = SIZE_MAX);

// The parts of a fault's value as its row of the fault table has them, in
// order: "NODE" or "CODE", then the value's name, then "COUNT".
std::vector<std::string> fault_value_parts(const FaultInfo &f);
// A part named `name` (ERRNO, RESULT, COUNT or another value) read from s,
// by the rules the usage text states (fault_part_rules).
bool parse_fault_part(const std::string &name, const std::string &s, int *out);
extern const char *const fault_part_rules;

// How a refusal of the memory layout names its parts: the options, or the
// fields of a capture's header.
struct LayoutWords {
	const char *window, *pool, *pos_offset;
};
// What is wrong with the layout as a whole (a window, a pool inside it,
// position 0 inside the pool), or "" when nothing: the rule for the options
// and for a capture's header alike.
std::string layout_fault(const Config &c, const LayoutWords &words);

// The options and the program of the command line. Shows the usage text or
// the version and exits when asked to; dies on a bad option.
Options parse(int argc, char **argv);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_OPTIONS_HPP
