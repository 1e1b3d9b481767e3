// SPDX-License-Identifier: MIT
//
// ipcm_sim's usage text, written from the option table.
#include <cstdio>

#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

namespace
{

// Prints the help: a fixed head, the device nodes, the options grouped by section, and a fixed
// tail. print_usage() writes each option's forms and passes the column it has reached to
// print_help(), which pads from there and wraps the text. Names, help and defaults come from the
// option table, so a new option there shows up here without a change.
const char usage_head[] = R"(Usage: ipcm_sim [OPTION]... -- PROGRAM [ARGUMENT]...
Run PROGRAM against a simulated IPCM driver and companion core.

The program's opens of the device nodes below are served by the simulator
(through a preloaded library); everything else is left alone. At the end the
pool's accounts and every violation are reported on standard error. The
program's exit status is passed through.

Device nodes (NODE in the options: the short name, the name or the path):
)";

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

// Indexed by the value of Section, so the titles must stay in the order of that enum.
const char *const section_titles[] = {"Memory layout (numbers in decimal, or hexadecimal with 0x):",
                                      "Companion core:", "Faults:", "Output:", "Running:"};

// Help text wrapped at 79 columns, every line indented to column 25; a
// newline in it starts a new line.
void print_help(FILE *out, const std::string &text, size_t column)
{
	constexpr size_t indent = 25, width = 79;
	for (const std::string &para : split(text, '\n')) {
		size_t at = 0;
		while (at < para.size()) {
			// Leaves 54 characters of text a line.
			size_t end = at + (width - indent);
			if (end >= para.size()) {
				end = para.size();
			} else {
				size_t sp = para.rfind(' ', end);
				// Breaks at the last space that fits; a word longer than the line is cut at the
				// width.
				end = sp == std::string::npos || sp <= at ? end : sp;
			}
			// Pads from where the cursor stands: after a head of 14 characters, 11 spaces. The
			// column must not exceed the indent.
			std::fprintf(out, "%*s%s\n", int(indent - column), "",
			             para.substr(at, end - at).c_str());
			column = 0;
			at = end;
			// Drops the spaces at the break, which would otherwise shift the next line.
			while (at < para.size() && para[at] == ' ')
				at++;
		}
	}
}

} // namespace

void print_usage(FILE *out)
{
	std::fputs(usage_head, out);
	for (const NodeInfo &n : node_table)
		std::fprintf(out, "  %-5s %-15s %s\n", n.short_name, n.path, n.serves);
	// The defaults shown are read from a default-constructed Config, so they cannot drift from it.
	const Config defaults;
	for (int s = 0; s <= int(Section::running); s++) {
		std::fprintf(out, "\n%s\n", section_titles[s]);
		for (const Option &o : option_table()) {
			if (int(o.section) != s)
				continue;
			size_t column = 0;
			for (const std::string &form : split(o.forms, '\n')) {
				// Each form after the first starts a new line, and the help follows the last one.
				if (column)
					std::fputc('\n', out);
				std::string head = "  " + o.name + (form.empty() ? "" : "=" + form);
				std::fputs(head.c_str(), out);
				column = head.size();
			}
			// Help shares the line only after a head of at most 23 characters, which leaves two
			// spaces between them; a longer head sends it to the next line.
			if (column + 1 >= 25) {
				std::fputc('\n', out);
				column = 0;
			}
			std::string help = o.help;
			if (o.shown_default)
				help += " (default " + o.shown_default(defaults) + ")";
			print_help(out, help, column);
		}
		if (Section(s) == Section::faults)
			print_help(out, std::string(part_rules) + ".", 0);
	}
	std::fputs("  -h, --help             show this text and exit\n"
	           "  --version              show the version and exit\n",
	           out);
	std::fputs(usage_tail, out);
}

} // namespace ipcmsim::runner::rows
