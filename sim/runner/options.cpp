// SPDX-License-Identifier: MIT
//
// Parsing the command line of ipcm_sim, and its usage text, from one table.
#include "runner/options.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "runner/child.hpp"

#include "interpose/wire.hpp"
#include "ipcm_version.h"
#include "ipcmcli/messages.hpp"
#include "ipcmcli/parse.hpp"
#include "ipcmsim/scenarios.hpp"

namespace ipcmsim::runner
{

namespace
{

// The text stops at the heading of the node list, because print_usage() writes one row per entry
// of node_table after it.
const char usage_head[] = R"(Usage: ipcm_sim [OPTION]... -- PROGRAM [ARGUMENT]...
Run PROGRAM against a simulated IPCM driver and companion core.

The program's opens of the device nodes below are served by the simulator
(through a preloaded library); everything else is left alone. At the end the
pool's accounts and every violation are reported on standard error. The
program's exit status is passed through.

Device nodes (NODE in the options: the short name, the name or the path):
)";

// The newline right after the opening parenthesis is part of the text and leaves a blank line
// after the --version row that print_usage() writes before it.
const char usage_tail[] = R"(
Exit status, the first that applies:
  122      a --play scenario stalled (the program stopped following it; it is
           ended as by --timeout)
  124      --timeout ended PROGRAM
  128+N    PROGRAM was killed by signal N
  STATUS   PROGRAM's own status, when it is not 0
  121      --strict found violations in a run that was otherwise successful
  123      --replay-check found the program's traffic differing from the
           capture, in a run that was otherwise successful
  125      ipcm_sim itself failed (a bad option, a missing interposer); the
           program did not run
  126      PROGRAM cannot be run
  127      PROGRAM is not found
  0        otherwise
Violations are reported in every case; only --strict makes them fail a run.

Example:
  ipcm_sim --trace=- -- ipcm_send hello world

Record a run and check another against it:
  ipcm_sim --trace=run.jsonl --trace-format=jsonl -- ipcm_send hello world
  ipcm_sim --replay=run.jsonl --replay-check -- ipcm_send hello world
)";

// The values count from 0 and index section_titles, and print_usage() walks them up to `running`.
// A new section therefore needs a title at the same position and must come before `running`, or
// that loop has to change.
enum class Section { layout, companion, faults, output, running };

// One title per Section value, in the same order.
const char *const section_titles[] = {"Memory layout (numbers in decimal, or hexadecimal with 0x):",
                                      "Companion core:", "Faults:", "Output:", "Running:"};

// One option: its name, the forms of its value (none for a flag; one a
// line), its help and, when it has one, its default as the help shows it.
struct Option {
	// Written with its leading dashes; parse() compares it whole with what stands before the "=".
	std::string name;
	// Empty is what marks a flag: parse() then refuses a value instead of asking for one. When
	// there are several forms, the error messages quote the first.
	std::string forms;
	Section section;
	std::string help;
	// Null when there is no default to show. print_usage() calls it with a fresh Config, so the
	// help shows the built-in default even after an option has changed the value.
	std::function<std::string(const Config &)> shown_default;
	// Applies the value (empty for a flag) to the options.
	std::function<void(Options &, const std::string &)> apply;
	// Without this, parse() refuses an empty value before apply runs. It stands last so that the
	// rows can leave it out; --log-text is the one that sets it.
	bool empty_ok = false; // an empty value means something
};

// Numbers as every tool reads them: decimal, or hexadecimal with 0x.
bool parse_u32(const std::string &s, uint32_t *out)
{
	// The limit makes a number above 32 bits a failure rather than letting it be cut down to its
	// low bits.
	return ipcmcli::parse_uint(s, UINT32_MAX, out);
}

// Reads a signed number through 64 bits. The limits passed are those of int, so the narrowing
// loses nothing, and *out keeps its old value on failure.
bool parse_int(const std::string &s, int *out)
{
	int64_t v;
	if (!ipcmcli::parse_int(s, INT_MIN, INT_MAX, &v))
		return false;
	*out = int(v);
	return true;
}

std::string hex(uint32_t v)
{
	// "0x", eight digits and the terminator take 11 bytes, so 16 hold every 32-bit value.
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%X", v);
	return buf;
}

// Which nodes an option takes: those that carry descriptors, or any.
enum class Nodes { channels, any };

bool takes(Nodes set, Node n)
{
	return set == Nodes::any || carries_descriptors(n);
}

// "msg, anon", or every node's short name.
std::string node_words(Nodes set)
{
	std::string s;
	for (const NodeInfo &i : node_table)
		if (takes(set, i.node))
			s += (s.empty() ? "" : ", ") + std::string(i.short_name);
	return s;
}

// Turns a user's word for a node into a Node of the given set. It does not return for an unknown
// or unsuitable word, so callers use the result unchecked; `opt` is there to name the option in
// the message.
Node node_arg(const std::string &opt, const std::string &s, Nodes set)
{
	int n = node_of_word(s);
	if (n < 0)
		die("%s: unknown node '%s'", opt.c_str(), s.c_str());
	if (!takes(set, Node(n)))
		die("%s: node '%s' carries no descriptors (NODE: %s)", opt.c_str(), s.c_str(),
		    node_words(set).c_str());
	return Node(n);
}

// An errno value the C library knows.
bool parse_errno(const std::string &s, int *out)
{
	// The range test comes first and keeps out 0 and negatives; strerrorname_np() then gives null
	// for numbers in the range that have no name. *out may have been written even when the result
	// is false.
	return parse_int(s, out) && *out > 0 && *out < 4096 && strerrorname_np(*out);
}

Send parse_send(const std::string &v)
{
	// The limit of five parts leaves further colons in VALUE: "msg:2:5:text:a:b" gives the payload
	// "a:b", not a sixth part.
	auto f = split(v, ':', 5);
	if (f.size() != 5)
		die("--send=%s: expected NODE:PORT:MSG:param|text|hex:VALUE", v.c_str());
	// The braces zero the plain fields, so a text or hex message keeps `param` false, which is how
	// main() tells the two kinds apart.
	Send s{};
	s.node = node_arg("--send", f[0], Nodes::channels);
	// Both are read at full width and checked before they are narrowed to a byte; otherwise port
	// 256 would quietly become port 0.
	uint32_t port, msg;
	if (!parse_u32(f[1], &port) || port > 255)
		die("--send=%s: bad port", v.c_str());
	if (!parse_u32(f[2], &msg) || msg > 127)
		die("--send=%s: bad msg_id (0..127)", v.c_str());
	s.port = uint8_t(port);
	s.msg_id = uint8_t(msg);
	if (f[3] == "param") {
		s.param = true;
		int iv;
		// Unsigned is tried first so that the whole range up to 4294967295 is accepted. A negative
		// number fails there, is read as an int and keeps its two's complement bits: -1 is sent as
		// 0xFFFFFFFF.
		if (!parse_u32(f[4], &s.value)) {
			if (!parse_int(f[4], &iv))
				die("--send=%s: bad parameter", v.c_str());
			s.value = uint32_t(iv);
		}
	} else if (f[3] == "text") {
		// The bytes as given, with no terminator added. An empty VALUE gives an empty payload.
		s.payload.assign(f[4].begin(), f[4].end());
	} else if (f[3] == "hex") {
		if (!ipcmcli::parse_hex_bytes(f[4], &s.payload))
			die("--send=%s: bad hex bytes (pairs of hex digits)", v.c_str());
	} else {
		die("--send=%s: kind must be param, text or hex", v.c_str());
	}
	// One check serves text and hex alike; a parameter message has an empty payload here and
	// passes.
	if (s.payload.size() > len_max)
		die("--send=%s: payload longer than %u bytes", v.c_str(), len_max);
	return s;
}

// The parts of a fault's value, as its row of the fault table has them:
// the target (a node or a request code), the value, the count.
std::vector<std::string> fault_parts(const FaultInfo &f)
{
	// The names serve two purposes: they are shown in the usage text, and plan_fault() and
	// parse_part() choose the check for each part by them. Their order here is the order in which
	// the user writes the parts.
	std::vector<std::string> parts;
	if (f.target == FaultTarget::code)
		parts.push_back("CODE");
	else if (f.target != FaultTarget::none)
		parts.push_back("NODE");
	if (f.value)
		parts.push_back(f.value);
	if (f.counted)
		parts.push_back("COUNT");
	return parts;
}

Nodes fault_nodes(const FaultInfo &f)
{
	// Everything but any_node falls back to the channels, including faults that take no node, for
	// which the answer is not used.
	return f.target == FaultTarget::any_node ? Nodes::any : Nodes::channels;
}

// What each part of a fault's value may be, as the usage text says it.
const char *const part_rules = "ERRNO is an errno value the C library knows (1..4095), "
                               "RESULT a write's result (-4095..8), POS a pool position "
                               "(0..1048575), COUNT 1 or more";

// A value for a part named `name` (ERRNO, RESULT, COUNT or another value).
bool parse_part(const std::string &name, const std::string &s, int *out)
{
	// The name picks the rule, and a name without a rule of its own accepts any int. The number is
	// stored before its range is checked, so *out means something only when the result is true.
	if (name == "ERRNO")
		return parse_errno(s, out);
	if (!parse_int(s, out))
		return false;
	if (name == "RESULT")
		return *out >= -4095 && *out <= 8;
	// 0xFFFFF is the 1048575 that part_rules promises; the two have to change together, as do the
	// other limits here.
	if (name == "POS")
		return *out >= 0 && *out <= 0xFFFFF;
	if (name == "COUNT")
		return *out >= 1;
	return true;
}

// "NODE[:ERRNO[:COUNT]]": the first part, then the others, each optional;
// "" for a fault with no part (a flag).
std::string fault_form(const FaultInfo &f)
{
	std::vector<std::string> parts = fault_parts(f);
	std::string form;
	// Each part after the first opens a bracket that is closed after the loop. NODE, ERRNO and
	// COUNT give "NODE[:ERRNO[:COUNT" here, and the two closing brackets follow.
	for (size_t i = 0; i < parts.size(); i++)
		form += (i ? "[:" : "") + parts[i];
	// With no parts, size() - 1 would wrap round to a huge count, hence the test for empty.
	return form + std::string(parts.empty() ? 0 : parts.size() - 1, ']');
}

// A fault's option, planned in the order given.
void plan_fault(const FaultInfo &f, Options &o, const std::string &v)
{
	const std::string opt = std::string("--") + f.option;
	// Starts from the defaults of the table's row, so the parts the user leaves off at the end
	// keep them.
	PlannedFault p{f.kind, 0, f.value_default, f.count_default};
	const std::vector<std::string> names = fault_parts(f);
	// A flag has no names and arrives with an empty value. split() would still return one empty
	// part for it, which the count below would refuse, so it is not called.
	const std::vector<std::string> parts =
	    names.empty() ? std::vector<std::string>{} : split(v, ':');
	// More parts than names is an error, and the loop relies on this test to keep names[i] in
	// range.
	bool ok = parts.size() <= names.size();
	const std::string *node = nullptr;
	for (size_t i = 0; ok && i < parts.size(); i++) {
		// The node's word is only remembered here. node_arg() ends the run with its own message,
		// so looking it up after the loop lets a malformed value be reported with the expected
		// form first.
		if (names[i] == "NODE")
			node = &parts[i];
		else if (names[i] == "CODE")
			ok = parse_u32(parts[i], &p.target);
		else if (names[i] == "COUNT")
			ok = parse_part(names[i], parts[i], &p.count);
		else
			ok = parse_part(names[i], parts[i], &p.value);
	}
	if (!ok)
		die("%s=%s: expected %s (%s)", opt.c_str(), v.c_str(), fault_form(f).c_str(),
		    part_rules);
	if (node)
		p.target = uint32_t(node_arg(opt, *node, fault_nodes(f)));
	// main() hands the faults to the simulator in this order, and repeating an option adds an
	// entry rather than replacing one.
	o.faults.push_back(p);
}

std::string scenario_help()
{
	// The 3 s is written out by hand; the limit that applies is stall_seconds in main.cpp, so a
	// change there needs one here.
	std::string s = "play the companion core's side of an exercise; a program that stops "
	                "following it (no progress for 3 s while the scenario waits) is ended:";
	// The newline before each name makes print_help() start every scenario on a line of its own.
	for (const ScenarioEntry &e : scenarios())
		s += std::string("\n") + e.name + ": " + e.help;
	return s;
}

// (addr, size) of ADDR,SIZE.
void pair32(const std::string &opt, const std::string &v, uint32_t *x, uint32_t *y)
{
	// Checks the form alone. Whether the two numbers make sense together is left to
	// check_layout(), once all options are read.
	auto f = split(v, ',');
	if (f.size() != 2 || !parse_u32(f[0], x) || !parse_u32(f[1], y))
		die("%s=%s: expected ADDR,SIZE", opt.c_str(), v.c_str());
}

void num32(const std::string &opt, const std::string &v, uint32_t *x)
{
	if (!parse_u32(v, x))
		die("%s=%s: not a number", opt.c_str(), v.c_str());
}

} // namespace

// Describes the first thing wrong with a layout, or returns "" when it holds together. The caller
// supplies the words that name each setting, so the message can speak of options or of some other
// source of the numbers.
std::string layout_fault(const Config &c, const LayoutWords &w)
{
	// The tests build on each other: the pool is compared with a window that has a size, and
	// position 0 with a pool known to lie inside it. The ends are added in 64 bits, since a pool
	// at 0xFFFFF000 of size 0x2000 would wrap to 0x1000 in 32 bits and seem to fit. An offset
	// equal to the pool's size is refused, being one past its last byte.
	char b[200];
	if (c.rtos_size == 0)
		std::snprintf(b, sizeof b, "%s: the window's size is 0", w.window);
	else if (c.pool_size == 0 || c.pool_addr < c.rtos_addr ||
	         uint64_t(c.pool_addr) + c.pool_size > uint64_t(c.rtos_addr) + c.rtos_size)
		std::snprintf(b, sizeof b,
		              "%s0x%X,0x%X: the pool must lie inside the window (0x%X,0x%X)",
		              w.pool, c.pool_addr, c.pool_size, c.rtos_addr, c.rtos_size);
	else if (c.pos_offset >= c.pool_size)
		std::snprintf(b, sizeof b,
		              "%s0x%X: position 0 must lie inside the pool (size 0x%X)",
		              w.pos_offset, c.pos_offset, c.pool_size);
	else
		return "";
	return b;
}

namespace
{

// The layout as a whole: a window, a pool inside it with room past
// position 0, buffers aligned to a power of two. `pool_given`: whether the
// pool is the user's (--pool) or the default one, which a --window that
// leaves it out must say.
void check_layout(const Config &c, bool pool_given)
{
	// The words passed here matter beyond the message: the next test recognises a pool fault by
	// its text starting with "--pool=".
	std::string fault = layout_fault(c, {"--window", "--pool=", "--pos-offset="});
	// A pool the user never gave is the default one, which the window left out.
	if (!fault.empty() && !pool_given && fault.rfind("--pool=", 0) == 0)
		die("--window=0x%X,0x%X: the default pool (0x%X,0x%X) does not lie inside this "
		    "window; give --pool=ADDR,SIZE too",
		    c.rtos_addr, c.rtos_size, c.pool_addr, c.pool_size);
	if (!fault.empty())
		die("%s", fault.c_str());
	// Clearing the lowest set bit leaves 0 only for a power of two: 32 & 31 is 0, but 24 & 23 is
	// 16. The bit test alone would let 0 through, so the comparison with min_align is needed as
	// well.
	if (c.buffer_align < min_align || (c.buffer_align & (c.buffer_align - 1)))
		die("--align=%u: a power of two, %u or more", c.buffer_align, min_align);
}

// The largest number of seconds, and the largest --replay-speed.
constexpr double number_max = 1e6;
// The conversion to long gives "1000000"; a double would be written with six decimals.
const std::string at_most = "at most " + std::to_string(long(number_max));

// The value of option `name` in seconds as every tool reads them ("3",
// "0.25"), more than none; refused otherwise.
void set_seconds(const char *name, const std::string &s, double *out)
{
	// The time is parsed in whole milliseconds, so "0.25" becomes 250 and is stored as 0.25. A
	// result of 0 ms is refused.
	int64_t ms;
	if (!ipcmcli::parse_seconds(s, uint32_t(number_max), &ms) || ms == 0)
		die("%s=%s: expected SECONDS, a number above 0 and at most %.0f", name, s.c_str(),
		    number_max);
	*out = double(ms) / 1000;
}

// The memory layout.
std::vector<Option> layout_options()
{
	using S = Section;
	// These rows store what they read and compare nothing, so --window and --pool may come in
	// either order; parse() calls check_layout() after the last option.
	return {
	    {"--window", "ADDR,SIZE", S::layout, "companion core's window",
	     [](const Config &c) { return hex(c.rtos_addr) + "," + hex(c.rtos_size); },
	     [](Options &o, const std::string &v) {
		     pair32("--window", v, &o.cfg.rtos_addr, &o.cfg.rtos_size);
	     }},
	    {"--pool", "ADDR,SIZE", S::layout, "buffer pool inside the window",
	     [](const Config &c) { return hex(c.pool_addr) + "," + hex(c.pool_size); },
	     [](Options &o, const std::string &v) {
		     pair32("--pool", v, &o.cfg.pool_addr, &o.cfg.pool_size);
	     }},
	    {"--pos-offset", "N", S::layout, "pool position 0 from the pool's first byte",
	     [](const Config &c) { return hex(c.pos_offset); },
	     [](Options &o, const std::string &v) { num32("--pos-offset", v, &o.cfg.pos_offset); }},
	    {"--log-addr", "ADDR", S::layout, "companion core's log buffer",
	     [](const Config &c) { return hex(c.log_addr); },
	     [](Options &o, const std::string &v) { num32("--log-addr", v, &o.cfg.log_addr); }},
	    {"--align", "N", S::layout,
	     "alignment of every pool buffer, a power of two, " + std::to_string(min_align) +
	         " or more",
	     [](const Config &c) { return std::to_string(c.buffer_align); },
	     [](Options &o, const std::string &v) { num32("--align", v, &o.cfg.buffer_align); }},
	};
}

// The companion core's behaviour: echo, sends, the log buffer, scenarios, replay.
std::vector<Option> companion_options()
{
	using S = Section;
	return {
	    {"--no-console", "", S::companion,
	     "port 2 of /dev/ipcm_anon is not a console (by default each text line "
	     "received there is shown on standard error as \"[rtos console] LINE\")",
	     nullptr, [](Options &o, const std::string &) { o.cfg.console = false; }},
	    {"--echo", "NODE", S::companion,
	     "send every descriptor received on NODE back to the program (NODE: anon or "
	     "msg); repeatable",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     Node n = node_arg("--echo", v, Nodes::channels);
		     // node_arg() has already refused nodes that carry no descriptors, and what is not
		     // anon sets the msg echo. The two flags are separate, so giving the option twice can
		     // turn on both.
		     if (n == Node::anon)
			     o.cfg.echo_anon = true;
		     else
			     o.cfg.echo_msg = true;
	     }},
	    {"--send",
	     "NODE:PORT:MSG:param:VALUE\nNODE:PORT:MSG:text:STRING\nNODE:PORT:MSG:hex:"
	     "HEXBYTES",
	     S::companion,
	     "queue a parameter message, or a buffer message with that payload (a pool "
	     "buffer the companion core takes); NODE: msg or anon; it is queued at once "
	     "and "
	     "delivered when the program reads it; repeatable",
	     nullptr, [](Options &o, const std::string &v) { o.sends.push_back(parse_send(v)); }},
	    {"--log-text", "TEXT", S::companion, "text of the companion core's log buffer", nullptr,
	     [](Options &o, const std::string &v) {
		     o.log_text = v;
		     // Tells an empty text from no option at all: main() writes the log buffer when this
		     // is set, even if the text is "".
		     o.log_text_set = true;
	     },
	     true},
	    {"--log-file", "FILE", S::companion,
	     "text of the companion core's log buffer, taken from FILE and again whenever "
	     "FILE changes while the program runs",
	     nullptr, [](Options &o, const std::string &v) { o.log_file = v; }},
	    {"--play", "SCENARIO", S::companion, scenario_help(), nullptr,
	     [](Options &o, const std::string &v) {
		     // The scenario made here is dropped at once; it only proves that the name is known.
		     // main() makes the one that is played, from the stored name.
		     if (!make_scenario(v))
			     die("--play: unknown scenario '%s'", v.c_str());
		     o.play = v;
	     }},
	    {"--replay", "FILE", S::companion,
	     "play the capture FILE (ipcmctl record, or --trace-format=jsonl): the memory "
	     "layout is the capture's, and the companion core sends the recorded inbound "
	     "descriptors (payloads in pool buffers it takes), each once the program has "
	     "sent what preceded it in the capture (waiting at most 5 s), with the "
	     "recorded "
	     "spacing",
	     nullptr, [](Options &o, const std::string &v) { o.replay = v; }},
	    {"--replay-speed", "X", S::companion,
	     "with --replay, the recorded spacing divided by X (above 0, " + at_most +
	         "; 2: twice as fast; default 1)",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     char *end = nullptr;
		     o.replay_speed = std::strtod(v.c_str(), &end);
		     // `*end` catches anything left after the number, such as "2x". The test is written as
		     // not above 0 so that NaN, for which every comparison is false, is refused too;
		     // infinity fails the upper limit.
		     if (v.empty() || *end || !(o.replay_speed > 0) || o.replay_speed > number_max)
			     die("--replay-speed=%s: expected a number above 0 and at most "
			         "%.0f",
			         v.c_str(), number_max);
	     }},
	    {"--replay-asap", "", S::companion,
	     "with --replay, no spacing: each descriptor as soon as its turn comes", nullptr,
	     [](Options &o, const std::string &) { o.replay_asap = true; }},
	    {"--replay-check", "", S::companion,
	     "with --replay, compare what the program sends with the capture's outbound "
	     "descriptors (all but pos) and report every match, missing, extra and "
	     "differing message; a divergence makes an otherwise successful run exit 123",
	     nullptr, [](Options &o, const std::string &) { o.replay_check = true; }},
	    {"--replay-ignore", "FIRST[-LAST]", S::companion,
	     "with --replay-check, payload bytes FIRST to LAST (from 0) are not compared, "
	     "e.g. a time stamp; repeatable",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     auto f = split(v, '-');
		     uint32_t first, last;
		     // With a single number front and back are the same part, so "4" means bytes 4 to 4.
		     // The parses come before the comparisons because `first` and `last` hold nothing
		     // until both have succeeded.
		     if (f.size() > 2 || !parse_u32(f[0], &first) || !parse_u32(f.back(), &last) ||
		         last < first || last >= len_max)
			     die("--replay-ignore=%s: expected FIRST[-LAST], 0 <= FIRST <= "
			         "LAST < %u",
			         v.c_str(), len_max);
		     // Both ends are included.
		     o.replay_ignore.push_back({first, last});
	     }},
	    {"--corrupt", "KIND[:N]", S::companion,
	     "with the echo, corrupt the Nth (default 1) message sent back: KIND payload "
	     "(first byte inverted) or param (parameter + 1)",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     auto f = split(v, ':');
		     // Stays 1 when no number is given: "param" is stored as {true, 1} and "payload:3" as
		     // {false, 3}.
		     int nth = 1;
		     if (f.size() > 2 || (f[0] != "payload" && f[0] != "param") ||
		         (f.size() == 2 && (!parse_int(f[1], &nth) || nth < 1)))
			     die("--corrupt=%s: expected payload[:N] or param[:N]", v.c_str());
		     o.corrupt.push_back({f[0] == "param", nth});
	     }},
	};
}

// What the runner writes: the trace, the report, strictness.
std::vector<Option> output_options()
{
	using S = Section;
	return {
	    {"--trace", "FILE", S::output,
	     "write every descriptor that crosses to FILE, decoded (direction, node, port, "
	     "msg_id, type, param or pos/len, payload as text or hex; what the companion "
	     "core sends, once as queued and once as delivered when the program reads it, "
	     "or as dropped when the library's uninit drain takes it unseen); "
	     "- for standard error; a descriptor path such as /dev/stdout is appended to",
	     nullptr, [](Options &o, const std::string &v) { o.trace = v; }},
	    {"--trace-format", "text|jsonl|pcapng", S::output,
	     "how --trace writes: text (default), one decoded line per descriptor; jsonl, "
	     "the capture format that --replay reads (a header line, then one JSON object "
	     "per descriptor with its time, bytes, fields and payload); pcapng, the same "
	     "for Wireshark and tshark (link type USER0, 147), which --replay also reads",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     // The format is stored whether or not --trace was given yet; main() looks at it when
		     // it sets up the trace, so the two options may come in either order.
		     if (v == "text")
			     o.trace_format = TraceFormat::text;
		     else if (v == "jsonl")
			     o.trace_format = TraceFormat::jsonl;
		     else if (v == "pcapng")
			     o.trace_format = TraceFormat::pcapng;
		     else
			     die("--trace-format=%s: expected text, jsonl or pcapng", v.c_str());
	     }},
	    {"--report", "FILE", S::output,
	     "write the final report to FILE instead of standard error (- also; the same "
	     "FILE as --trace keeps both, in order)",
	     nullptr, [](Options &o, const std::string &v) { o.report = v; }},
	    {"--report-format", "text|json", S::output,
	     "how the report is written: text (default), readable lines; json, one JSON "
	     "object (status, cause, received descriptors, accounts, never-delivered "
	     "buffers, violations, console lines and the text report's lines)",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     if (v != "text" && v != "json")
			     die("--report-format=%s: expected text or json", v.c_str());
		     o.report_json = v == "json";
	     }},
	    {"--quiet", "", S::output, "report only violations", nullptr,
	     [](Options &o, const std::string &) { o.quiet = true; }},
	    {"--strict", "", S::output,
	     "exit with status 125 when there is any violation (a foreign or double "
	     "release, a buffer message not flushed or not held, a buffer left held at the "
	     "end)",
	     nullptr, [](Options &o, const std::string &) { o.strict = true; }},
	};
}

// How the program runs: the timeout, the grace period, the control socket, the interposer and the
// emulator.
std::vector<Option> running_options()
{
	using S = Section;
	// The limits and the grace periods in these texts come from the constants that apply, so the
	// help follows a change to them. The casts to int drop a fraction, which means the text is
	// exact for whole seconds only.
	return {
	    {"--timeout", "SECONDS", S::running,
	     "end PROGRAM and every process it started after SECONDS (above 0, " + at_most +
	         ", fractions allowed): SIGTERM to its process group and to its "
	         "descendants that left it, SIGKILL " +
	         std::to_string(int(kill_grace)) +
	         " seconds later; the report names what was running and the status is 124",
	     nullptr,
	     [](Options &o, const std::string &v) { set_seconds("--timeout", v, &o.timeout); }},
	    {"--exit-grace", "SECONDS", S::running,
	     "at PROGRAM's exit, how long its descendants may keep their connection to the "
	     "simulator (above 0, " +
	         at_most + "; default " + std::to_string(int(Options().exit_grace)) +
	         "); then they are ended as by --timeout and reported as a violation",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     set_seconds("--exit-grace", v, &o.exit_grace);
	     }},
	    {"--control", "PATH", S::running,
	     "listen on the Unix socket PATH (created mode 0600; only this user may "
	     "connect) for requests while PROGRAM runs: send messages, plan and clear "
	     "faults, read the accounts, the violations and the capture, wait for a "
	     "descriptor, end the run (line-delimited JSON; docs/control.md)",
	     nullptr, [](Options &o, const std::string &v) { o.control = v; }},
	    {"--preload", "PATH", S::running,
	     "the interposer library (default: the one installed beside ipcm_sim; also "
	     "IPCM_SIM_PRELOAD)",
	     nullptr, [](Options &o, const std::string &v) { o.preload = v; }},
	    {"--emulator", "COMMAND", S::running,
	     "run PROGRAM under COMMAND, e.g. \"qemu-arm -L /usr/arm-linux-gnueabihf\" "
	     "(also IPCM_SIM_EMULATOR); ARM programs that cannot run natively get "
	     "qemu-user by themselves",
	     nullptr, [](Options &o, const std::string &v) { o.emulator = v; }},
	};
}

// One option per row of the fault table.
std::vector<Option> fault_options()
{
	std::vector<Option> t;
	for (const FaultInfo &f : fault_table) {
		std::string help = f.help;
		// Faults that take a request code get no list of nodes, but they are marked repeatable
		// below like those that take a node.
		if (f.target == FaultTarget::node || f.target == FaultTarget::any_node)
			help += " (NODE: " + node_words(fault_nodes(f)) + ")";
		if (f.target != FaultTarget::none)
			help += "; repeatable";
		// The function keeps a reference to the row of fault_table, not a copy. The loop variable
		// must therefore stay a reference, or the function would be left pointing at a row that is
		// gone when parse() calls it.
		t.push_back({std::string("--") + f.option, fault_form(f), Section::faults, help,
		             nullptr,
		             [&f](Options &o, const std::string &v) { plan_fault(f, o, v); }});
	}
	return t;
}

// Every option, section by section.
const std::vector<Option> &option_table()
{
	// Built on the first call and kept until the process ends, so parse() can hold a pointer to a
	// row.
	static const std::vector<Option> table = [] {
		std::vector<Option> t;
		// The order here does not decide the order of the sections in the usage text, which
		// print_usage() takes from Section; within a section, the rows appear as listed.
		for (auto section : {layout_options, companion_options, output_options,
		                     running_options, fault_options}) {
			std::vector<Option> rows = section();
			t.insert(t.end(), std::make_move_iterator(rows.begin()),
			         std::make_move_iterator(rows.end()));
		}
		return t;
	}();
	return table;
}

// Help text wrapped at 79 columns, every line indented to column 25; a
// newline in it starts a new line.
void print_help(FILE *out, const std::string &text, size_t column)
{
	// `column` is how much of the current line is already filled and must not exceed the indent,
	// as the subtraction below is unsigned. 79 - 25 leaves 54 characters of help on a line.
	constexpr size_t indent = 25, width = 79;
	for (const std::string &para : split(text, '\n')) {
		size_t at = 0;
		while (at < para.size()) {
			size_t end = at + (width - indent);
			if (end >= para.size()) {
				end = para.size();
			} else {
				// The search starts at the character just past the line, so a word that ends
				// exactly at the 54th character still fits.
				size_t sp = para.rfind(' ', end);
				// A word too long for a line has no space to break at and is cut at the full
				// width, which also keeps `at` moving forward.
				end = sp == std::string::npos || sp <= at ? end : sp;
			}
			std::fprintf(out, "%*s%s\n", int(indent - column), "",
			             para.substr(at, end - at).c_str());
			// What was printed before the help fills the first line only; later lines are indented
			// in full.
			column = 0;
			at = end;
			// Drops the spaces at the break, so that the next line does not start with one.
			while (at < para.size() && para[at] == ' ')
				at++;
		}
	}
}

void print_usage(FILE *out)
{
	std::fputs(usage_head, out);
	for (const NodeInfo &n : node_table)
		std::fprintf(out, "  %-5s %-15s %s\n", n.short_name, n.path, n.serves);
	const Config defaults;
	for (int s = 0; s <= int(Section::running); s++) {
		std::fprintf(out, "\n%s\n", section_titles[s]);
		for (const Option &o : option_table()) {
			if (int(o.section) != s)
				continue;
			size_t column = 0;
			for (const std::string &form : split(o.forms, '\n')) {
				// Every form but the last ends its line here; the last one's line stays open so
				// that the help can begin beside it.
				if (column)
					std::fputc('\n', out);
				std::string head = "  " + o.name + (form.empty() ? "" : "=" + form);
				std::fputs(head.c_str(), out);
				column = head.size();
			}
			// Keeps at least two blanks between option and help. "  --window=ADDR,SIZE" is 20
			// wide, so its help follows after 5 blanks; a head of 24 or more gets a line of its
			// own and the help starts below it.
			if (column + 1 >= 25) {
				std::fputc('\n', out);
				column = 0;
			}
			std::string help = o.help;
			if (o.shown_default)
				help += " (default " + o.shown_default(defaults) + ")";
			print_help(out, help, column);
		}
		// The rules for ERRNO, RESULT, POS and COUNT are shared by the fault options, so they are
		// printed once, after the last of them.
		if (Section(s) == Section::faults)
			print_help(out, std::string(part_rules) + ".", 0);
	}
	// These two are not in the table because parse() handles them before it looks an option up.
	std::fputs("  -h, --help             show this text and exit\n"
	           "  --version              show the version and exit\n",
	           out);
	std::fputs(usage_tail, out);
}

} // namespace

// Ends the process with status_failed after the message and a short usage line, so code after a
// call to it can rely on what was checked. Objects on the callers' stacks are not destroyed.
void die(const char *fmt, ...)
{
	// A longer message is cut to 1023 characters.
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	// The finished text goes through "%s" because it can hold the user's own words, and a percent
	// sign in them would otherwise be read as a format.
	ipcmcli::error_line("ipcm_sim", "%s", text);
	ipcmcli::usage_lines("ipcm_sim", "[OPTION]... -- PROGRAM [ARGUMENT]...");
	std::exit(status_failed);
}

// Gives other files the part names in the order the command line uses, as fault_parts() itself is
// local to this file.
std::vector<std::string> fault_value_parts(const FaultInfo &f)
{
	return fault_parts(f);
}

// The same checks as for the command line, for a part whose name came from fault_value_parts().
bool parse_fault_part(const std::string &name, const std::string &s, int *out)
{
	return parse_part(name, s, out);
}

const char *const fault_part_rules = part_rules;

std::vector<std::string> split(const std::string &s, char sep, size_t max_parts)
{
	std::vector<std::string> v;
	size_t start = 0;
	// Stops one short of the limit to leave room for the rest of the string, so a limit of 5
	// allows four cuts. The result has at least one part, which is why callers may use f[0] and
	// f.back() without checking.
	while (v.size() + 1 < max_parts) {
		size_t p = s.find(sep, start);
		if (p == std::string::npos)
			break;
		v.push_back(s.substr(start, p - start));
		start = p + 1;
	}
	// The remainder, separators included when the limit was reached. It may be empty: "a:" gives
	// "a" and "", and "" gives one empty part.
	v.push_back(s.substr(start));
	return v;
}

Options parse(int argc, char **argv)
{
	// Remembered apart from the options because the pool's numbers alone do not tell whether the
	// user chose them; check_layout() words its message by it.
	bool pool_given = false;
	Options o;
	int i = 1;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		}
		// Looked at only before the program's name, so a --help among the program's own arguments
		// is passed on to it.
		if (a == "-h" || a == "--help") {
			print_usage(stdout);
			std::exit(0);
		}
		if (a == "--version") {
			std::printf("ipcm_sim (ipcm) %s\ncontrol protocol %u\n",
			            IPCM_VERSION_STRING, wire::version);
			std::exit(0);
		}
		// A lone "-" or an empty word counts as the program too. `i` stays on it, whereas "--" is
		// stepped over.
		if (a.size() < 2 || a[0] != '-') {
			// The program may also follow the options without "--".
			break;
		}
		std::string name = a, val;
		bool has_val = false;
		// The first "=" divides name and value, so a value may contain more of them.
		size_t eq = a.find('=');
		if (eq != std::string::npos) {
			name = a.substr(0, eq);
			val = a.substr(eq + 1);
			has_val = true;
		}
		const Option *opt = nullptr;
		for (const Option &row : option_table())
			if (row.name == name)
				opt = &row;
		if (!opt)
			die("unknown option '%s'", a.c_str());
		if (opt->forms.empty()) {
			if (has_val)
				die("%s takes no value", name.c_str());
		} else if (!has_val) {
			// A word that is an option itself (or the "--" before the
			// program) is no value.
			if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)
				die("%s needs a value (%s=%s)", name.c_str(), name.c_str(),
				    opt->forms.substr(0, opt->forms.find('\n')).c_str());
			// Moves past the value so that the loop does not read it as an option. One dash is
			// accepted here, as in "--trace -"; a value that starts with two has to be joined with
			// "=".
			val = argv[++i];
		}
		// Covers both spellings, "--trace=" and an empty word after "--trace".
		if (val.empty() && !opt->forms.empty() && !opt->empty_ok)
			die("%s=: the value is empty (%s=%s)", name.c_str(), name.c_str(),
			    opt->forms.substr(0, opt->forms.find('\n')).c_str());
		// A bad value ends the run inside this call. For options that store a single value, the
		// last one given wins.
		opt->apply(o, val);
		pool_given = pool_given || name == "--pool";
	}
	// Waits for the last option because window, pool and offset are judged together and may come
	// in any order.
	check_layout(o.cfg, pool_given);
	if (i >= argc)
		die("no program to run");
	// These are argv's own pointers, not copies, so argv has to outlive the Options.
	for (; i < argc; i++)
		o.program.push_back(argv[i]);
	// The null ends the list in the form the exec functions expect; main() also stops at it when
	// it copies the words into the JSON report.
	o.program.push_back(nullptr);
	return o;
}

} // namespace ipcmsim::runner
