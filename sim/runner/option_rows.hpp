// SPDX-License-Identifier: MIT
//
// The rows of ipcm_sim's option table, for the files that define them
// (options_*.cpp, one topic each), the parser (options.cpp) and the usage
// text (usage.cpp); with the readers of values they share.
#ifndef IPCM_SIM_RUNNER_OPTION_ROWS_HPP
#define IPCM_SIM_RUNNER_OPTION_ROWS_HPP

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runner/options.hpp"

namespace ipcmsim::runner::rows
{

// The sections of the usage text, in its order.
enum class Section { layout, companion, faults, output, running };

// What an option's value may be, beyond one non-empty value: empty (it
// means something), or given again (each adds to the run; the help says
// "repeatable"). Any other option given twice is refused.
enum Value : unsigned { one_value = 0, empty_ok = 1, repeatable = 2 };

// One option: its name, the forms of its value (none for a flag; one a
// line), its help and, when it has one, its default as the help shows it.
struct Option {
	std::string name;
	std::string forms;
	Section section;
	std::string help;
	std::function<std::string(const Config &)> shown_default;
	// Applies the value (empty for a flag) to the options.
	std::function<void(Options &, const std::string &)> apply;
	unsigned value = one_value; // Value bits
};
using Rows = std::vector<Option>;

// The table's topics; the table holds them in this order, and the usage
// text shows each option in its section in the table's order.
Rows layout_options();    // the memory layout
Rows companion_options(); // the console, the echo, queued messages
Rows log_options();       // the companion core's log buffer
Rows play_options();      // a scenario, the echo's corruptions
Rows replay_options();    // playing a capture
Rows output_options();    // the trace and the report
Rows running_options();   // how the program runs
Rows fault_options();     // one per row of the fault table

// Every option, topic by topic.
const Rows &option_table();

// The usage text, from the table.
void print_usage(FILE *out);

// Values as every tool reads them: decimal, or hexadecimal with 0x.
bool parse_u32(const std::string &s, uint32_t *out);
bool parse_int(const std::string &s, int *out);
std::string hex(uint32_t v);
// An errno value the C library knows.
bool parse_errno(const std::string &s, int *out);
// (addr, size) of ADDR,SIZE, and a number, for option `opt`; dies on a bad
// value.
void pair32(const std::string &opt, const std::string &v, uint32_t *x, uint32_t *y);
void num32(const std::string &opt, const std::string &v, uint32_t *x);

// The largest number of seconds, and the largest --replay-speed.
constexpr double number_max = 1e6;
std::string at_most();
// The value of option `name` in seconds as every tool reads them ("3",
// "0.25"), more than none; refused otherwise.
void set_seconds(const char *name, const std::string &s, double *out);

// Which nodes an option takes: those that carry descriptors, or any.
enum class Nodes { channels, any };
// "msg, anon", or every node's short name.
std::string node_words(Nodes set);
// The node named `s` for option `opt`; dies when it is none of `set`.
Node node_arg(const std::string &opt, const std::string &s, Nodes set);

// What each part of a fault's value may be, as the usage text says it.
extern const char *const part_rules;
// The parts of a fault's value, as its row of the fault table has them.
std::vector<std::string> fault_parts(const FaultInfo &f);
// A value for a part named `name` (ERRNO, RESULT, COUNT or another value).
bool parse_part(const std::string &name, const std::string &s, int *out);

} // namespace ipcmsim::runner::rows

#endif // IPCM_SIM_RUNNER_OPTION_ROWS_HPP
