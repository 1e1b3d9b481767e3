// SPDX-License-Identifier: MIT
//
// The final report: its text lines are written in order to the report, or,
// for a JSON report, gathered to become one of its members.
#include "runner/final_report.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner/exit_status.hpp"
#include "runner/report.hpp"
#include "runner/report_json.hpp"

namespace ipcmsim::runner
{

namespace
{

// The violations found at the end, the descendants the program left
// running after its exit among them.
std::vector<std::string> run_violations(Simulator &sim, const RunEnd &end)
{
	std::vector<std::string> v = sim.exit_violations();
	if (!end.left.ended.empty() && !end.left.timed_out)
		v.push_back("descendants of the program still running after its exit: " +
		            named(end.left.ended));
	return v;
}

// A text written in memory, for the JSON report's members.
class MemoryText
{
public:
	MemoryText()
	{
		f_ = open_memstream(&text_, &len_);
		if (!f_)
			die("open_memstream: %s", std::strerror(errno));
	}
	~MemoryText()
	{
		if (f_)
			std::fclose(f_);
		std::free(text_);
	}
	MemoryText(const MemoryText &) = delete;
	MemoryText &operator=(const MemoryText &) = delete;
	FILE *file() const { return f_; }
	// What was written; the stream is closed.
	const char *close()
	{
		std::fclose(f_);
		f_ = nullptr;
		return text_ ? text_ : "";
	}

private:
	FILE *f_ = nullptr;
	char *text_ = nullptr;
	size_t len_ = 0;
};

// The lines before how the program ended: a scenario's summary (which
// may add violations) and the replay check. True when the program's
// traffic differed from the capture.
bool write_checks(const Options &o, Simulator &sim, const RunParts &parts,
                  std::vector<std::string> &violations, FILE *lines)
{
	if (parts.scenario) {
		std::vector<std::string> summary;
		parts.scenario->finish(summary, violations);
		for (const std::string &line : summary)
			if (!o.quiet) // its violations are reported with the others
				std::fprintf(lines, "ipcm_sim: %s\n", line.c_str());
	}
	return parts.replay && parts.replay->finish(sim, lines, o.quiet);
}

// The lines after it: the pool's report, the violations, the console.
void write_accounts(const Options &o, Simulator &sim, const std::vector<std::string> &violations,
                    const RunParts &parts, FILE *lines)
{
	write_report(lines, sim, violations, o.quiet);
	if (!o.quiet && parts.console_escaped)
		std::fprintf(lines, "ipcm_sim: console: %zu bytes shown escaped (\\xNN)\n",
		             parts.console_escaped);
}

int report_text(const Options &o, Simulator &sim, const RunEnd &end, const RunParts &parts,
                FILE *report)
{
	std::vector<std::string> violations = run_violations(sim, end);
	const bool diverged = write_checks(o, sim, parts, violations, report);
	int code = exit_status(o, end, !violations.empty(), report);
	write_accounts(o, sim, violations, parts, report);
	return code == 0 && diverged ? status_diverged : code;
}

int report_json(const Options &o, Simulator &sim, const RunEnd &end, const RunParts &parts,
                FILE *report)
{
	MemoryText text, cause;
	std::vector<std::string> violations = run_violations(sim, end);
	const bool diverged = write_checks(o, sim, parts, violations, text.file());
	int code = exit_status(o, end, !violations.empty(), cause.file());
	const char *why = cause.close();
	std::fputs(why, text.file());
	write_accounts(o, sim, violations, parts, text.file());
	if (code == 0 && diverged)
		code = status_diverged;

	ReportFacts facts;
	facts.status = code;
	for (const std::string &l : split(text.close(), '\n'))
		if (!l.empty())
			facts.lines.push_back(l);
	facts.cause = report_cause(o, end, code, why, diverged, !violations.empty());
	for (char *const *a = o.program.data(); *a; a++)
		facts.program.push_back(*a);
	write_report_json(report, sim, violations, facts);
	return code;
}

} // namespace

int report_run(const Options &o, Simulator &sim, const RunEnd &end, const RunParts &parts,
               FILE *report)
{
	// How the program ended (a timeout, a stall, a signal) comes after the
	// checks, the report of the pool and the violations after it.
	const int code = o.report_json ? report_json(o, sim, end, parts, report)
	                               : report_text(o, sim, end, parts, report);
	std::fflush(report);
	return code;
}

} // namespace ipcmsim::runner
