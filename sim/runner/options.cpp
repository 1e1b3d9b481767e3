// SPDX-License-Identifier: MIT
//
// Parsing the command line of ipcm_sim from one table (its rows in
// options_*.cpp, one topic each; its usage text in usage.cpp).
#include "runner/options.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "interpose/wire.hpp"
#include "ipcm_version.h"
#include "ipcmcli/messages.hpp"
#include "ipcmcli/once.hpp"
#include "runner/control_request.hpp"
#include "runner/option_rows.hpp"

namespace ipcmsim::runner
{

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
void check_layout(const Config &c, bool pool_given, bool kernel)
{
	if (c.buffer_align < min_align || (c.buffer_align & (c.buffer_align - 1)))
		die("--align=%u: a power of two, %u or more", c.buffer_align, min_align);
	// Under --kernel the layout is checked once it lies in the twin's
	// region (kernel_mode.cpp), which may move the window to the pool.
	if (kernel)
		return;
	std::string fault = layout_fault(c, {"--window", "--pool=", "--pos-offset="});
	// A pool the user never gave is the default one, which the window left out.
	if (!fault.empty() && !pool_given && fault.rfind("--pool=", 0) == 0)
		die("--window=0x%X,0x%X: the default pool (0x%X,0x%X) does not lie inside this "
		    "window; give --pool=ADDR,SIZE too",
		    c.rtos_addr, c.rtos_size, c.pool_addr, c.pool_size);
	if (!fault.empty())
		die("%s", fault.c_str());
}

} // namespace

namespace rows
{

const Rows &option_table()
{
	static const std::vector<Option> table = [] {
		Rows t;
		for (auto topic :
		     {layout_options, companion_options, log_options, play_options, replay_options,
		      output_options, running_options, fault_options}) {
			Rows rows = topic();
			t.insert(t.end(), std::make_move_iterator(rows.begin()),
			         std::make_move_iterator(rows.end()));
		}
		return t;
	}();
	return table;
}

} // namespace rows

void die(const char *fmt, ...)
{
	// Whole, however long: a refusal may name several paths of any length.
	va_list ap, again;
	va_start(ap, fmt);
	va_copy(again, ap);
	const int n = std::vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string text(n > 0 ? size_t(n) : 0, '\0');
	if (n > 0)
		std::vsnprintf(text.data(), text.size() + 1, fmt, again);
	va_end(again);
	ipcmcli::error_line("ipcm_sim", "%s", text.c_str());
	ipcmcli::usage_lines("ipcm_sim", "[OPTION]... -- PROGRAM [ARGUMENT]...");
	std::exit(status_failed);
}

std::vector<std::string> fault_value_parts(const FaultInfo &f)
{
	return rows::fault_parts(f);
}

bool parse_fault_part(const std::string &name, const std::string &s, int *out)
{
	return rows::parse_part(name, s, out);
}

const char *const fault_part_rules = rows::part_rules;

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

namespace
{

[[noreturn]] void show_version()
{
	std::printf("ipcm_sim (ipcm) %s\n"
	            "control protocol %u (the requests of --control's socket)\n"
	            "interposer wire %u (between ipcm_sim and its preloaded interposer)\n",
	            IPCM_VERSION_STRING, control_version, wire::version);
	std::exit(0);
}

const rows::Option *find_option(const std::string &name)
{
	for (const rows::Option &row : rows::option_table())
		if (row.name == name)
			return &row;
	return nullptr;
}

// The option at argv[*i] (its value in the same word after '=', or in the
// next one) applied to `o`; *i is left at the last word taken.
void take_option(int argc, char **argv, int *i, Options &o, ipcmcli::GivenOnce &given)
{
	const std::string a = argv[*i];
	const size_t eq = a.find('=');
	const std::string name = a.substr(0, eq);
	const bool has_val = eq != std::string::npos;
	std::string val = has_val ? a.substr(eq + 1) : "";
	const rows::Option *opt = find_option(name);
	if (!opt)
		die("unknown option '%s'", a.c_str());
	const std::string form = opt->forms.substr(0, opt->forms.find('\n'));
	if (opt->forms.empty()) {
		if (has_val)
			die("%s takes no value", name.c_str());
	} else if (!has_val) {
		// A word that is an option itself (or the "--" before the
		// program) is no value.
		if (*i + 1 >= argc || std::string(argv[*i + 1]).rfind("--", 0) == 0)
			die("%s needs a value (%s=%s)", name.c_str(), name.c_str(), form.c_str());
		val = argv[++*i];
	}
	if (val.empty() && !opt->forms.empty() && !(opt->value & rows::empty_ok))
		die("%s=: the value is empty (%s=%s)", name.c_str(), name.c_str(), form.c_str());
	// A flag given twice is the flag; a value given twice is one too many.
	if (!opt->forms.empty() && !(opt->value & rows::repeatable) && !given.first(name))
		die("%s", ipcmcli::repeated_option(name).c_str());
	opt->apply(o, val);
}

} // namespace

Options parse(int argc, char **argv)
{
	Options o;
	ipcmcli::GivenOnce given;
	int i = 1;
	for (; i < argc; i++) {
		const std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		}
		if (a == "-h" || a == "--help") {
			rows::print_usage(stdout);
			std::exit(0);
		}
		if (a == "--version")
			show_version();
		if (a.size() < 2 || a[0] != '-')
			break; // the program may also follow the options without "--"
		take_option(argc, argv, &i, o, given);
	}
	check_layout(o.cfg, given.has("--pool"), o.kernel);
	if (i >= argc)
		die("no program to run");
	for (; i < argc; i++)
		o.program.push_back(argv[i]);
	o.program.push_back(nullptr);
	return o;
}

} // namespace ipcmsim::runner
