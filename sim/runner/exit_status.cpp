// SPDX-License-Identifier: MIT
//
// The exit status of a run and the lines that explain it.
#include "runner/exit_status.hpp"

#include <cstring>
#include <sys/wait.h>

namespace ipcmsim::runner
{

namespace
{

// What the program left running: at its end, or after it.
void report_leftovers(const Options &o, const ChildEnd &end, const Leftovers &left, FILE *report)
{
	const char *prog = o.program[0];
	if (!end.running.empty())
		std::fprintf(report, "ipcm_sim: running when it was ended: %s\n",
		             named(end.running).c_str());
	if (!left.ended.empty()) {
		char when[64];
		if (left.timed_out)
			std::snprintf(when, sizeof when, "at the timeout");
		else if (end.ended || end.timed_out)
			std::snprintf(when, sizeof when, "after the grace period");
		else
			std::snprintf(when, sizeof when, "%g s after its exit", o.exit_grace);
		std::fprintf(report,
		             "ipcm_sim: %s had ended; %zu of its descendants still held their "
		             "connection to the runner %s: sent SIGTERM%s to %s\n",
		             prog, left.ended.size(), when, left.killed ? ", then SIGKILL" : "",
		             named(left.ended).c_str());
	}
	if (left.unreachable)
		std::fprintf(report, "ipcm_sim: a connection to the runner is still held by a "
		                     "process outside the program's tree; not waited for\n");
}

} // namespace

// The order of the tests is the precedence of the statuses: descendants that outlast the timeout,
// a stall, the program's own timeout, a signal, then its exit code. The leftover lines come first
// and decide no status themselves. report_json() passes a stream in memory here, so whatever is
// written also becomes the text report_cause() works from.
int exit_status(const Options &o, const RunEnd &run, bool violations, FILE *report)
{
	const char *prog = o.program[0];
	const ChildEnd &end = run.child;
	report_leftovers(o, end, run.left, report);
	// The program itself ended in time, yet the run counts as timed out, even after an exit with
	// 0. When both flags are set, the program's own timeout below reports it, so that only one
	// timeout line appears.
	if (run.left.timed_out && !end.timed_out) {
		std::fprintf(report,
		             "ipcm_sim: %s timed out after %g s: its descendants had not ended\n",
		             prog, o.timeout);
		return status_timed_out;
	}
	// An end by request has no status of its own: control falls through to the wait status, so a
	// program that dies of SIGTERM (15) gives 143, and one that catches it and exits with 0 gives
	// 0. A recorded stall takes the other branch even if an end was requested.
	if (end.ended && run.ended_by_request && run.stalled.empty())
		std::fprintf(report,
		             "ipcm_sim: %s ended by the control connection with SIGTERM%s\n", prog,
		             end.killed ? ", then SIGKILL" : "");
	else if (end.ended) {
		std::fprintf(
		    report, "ipcm_sim: scenario %s stalled for %d s: %s; ended %s with SIGTERM%s\n",
		    o.play.c_str(), stall_seconds, run.stalled.c_str(), prog,
		    end.killed ? ", then SIGKILL" : "");
		return status_stalled;
	}
	if (end.timed_out) {
		std::fprintf(report, "ipcm_sim: %s timed out after %g s: sent SIGTERM%s\n", prog,
		             o.timeout, end.killed ? ", then SIGKILL after the grace period" : "");
		return status_timed_out;
	}
	if (WIFSIGNALED(end.status)) {
		int sig = WTERMSIG(end.status);
		std::fprintf(report, "ipcm_sim: %s killed by signal %d (%s)\n", prog, sig,
		             strsignal(sig));
		// As shells do it: SIGSEGV (11) gives 139.
		return 128 + sig;
	}
	int code = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : status_failed;
	// Violations replace only a 0, so the program's own failure code stays visible under --strict.
	if (code == 0 && o.strict && violations)
		return status_strict;
	return code;
}

std::string report_cause(const Options &o, const RunEnd &end, int code, const char *lines,
                         bool diverged, bool violations)
{
	std::string s;
	// "ipcm_sim: a\nipcm_sim: b\n" becomes "a; b"; empty lines are dropped.
	for (std::string l : split(lines, '\n')) {
		if (l.rfind("ipcm_sim: ", 0) == 0)
			l.erase(0, std::strlen("ipcm_sim: "));
		if (!l.empty())
			s += (s.empty() ? "" : "; ") + l;
	}
	// Any line written wins over the code: with descendants left behind and an exit with 3, the
	// cause names the descendants and not the 3.
	if (!s.empty() || code == 0)
		return s;
	// A program may exit with 121 or 123 itself: only its 0 leaves the
	// status to a check.
	const bool exited_0 = WIFEXITED(end.child.status) && WEXITSTATUS(end.child.status) == 0;
	if (exited_0 && code == status_diverged && diverged)
		return "the program's traffic differed from the capture";
	if (exited_0 && code == status_strict && o.strict && violations)
		return "violations found under --strict";
	return std::string(o.program[0]) + " exited with status " + std::to_string(code);
}

} // namespace ipcmsim::runner
