// SPDX-License-Identifier: MIT
//
// ipcm_sim: runs an unmodified program against the simulated driver and
// companion core.
//
//   ipcm_sim [options] -- PROGRAM [ARGS...]
//
// The simulator lives in this process; the program gets the preloaded
// interposer, which forwards its device calls over a control socket. The
// simulator's own output goes to standard error or to the named files,
// never to the program's standard output.
//
// Here: the run, from the options to the report and the exit status,
// served through the public Simulator; the options are in options.cpp, the
// program's process in child.cpp, starting it in launch.cpp, the outputs in
// output.cpp, the report in report.cpp; the scenarios played come from the
// registry (ipcmsim/scenarios.hpp) that the libraries linked in fill.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipcmsim/scenarios.hpp"
#include "ipcmsim/simulator.hpp"
#include "runner/capture_trace.hpp"
#include "runner/child.hpp"
#include "runner/control_server.hpp"
#include "runner/descendants.hpp"
#include "runner/launch.hpp"
#include "runner/log_file.hpp"
#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/replay.hpp"
#include "runner/report.hpp"
#include "runner/report_json.hpp"

using namespace ipcmsim;
using namespace ipcmsim::runner;

namespace
{

// Seconds a scenario may wait for a program that makes no progress.
constexpr int stall_seconds = 3;

// Records of each kind the simulator keeps for the report (which shows
// the first of them and counts the rest).
constexpr size_t report_records = 1000;

// Watches a scenario while the program runs, and ends the program when the
// scenario has waited stall_seconds for it with no progress.
class StallWatch
{
public:
	StallWatch(Scenario *scenario, Child &child)
	{
		if (scenario)
			thread_ = std::jthread([this, scenario, &child](std::stop_token stop) {
				watch(*scenario, child, stop);
			});
	}
	// Once the program has ended: what the scenario waited for when it
	// stalled, or "".
	std::string stop()
	{
		if (thread_.joinable()) {
			thread_.request_stop();
			thread_.join();
		}
		return why_;
	}

private:
	void watch(Scenario &scenario, Child &child, std::stop_token stop)
	{
		std::string last;
		int same = 0; // tenths of a second
		std::unique_lock<std::mutex> l(mu_);
		while (!cv_.wait_for(l, stop, std::chrono::milliseconds(100),
		                     [&] { return stop.stop_requested(); })) {
			std::string w = scenario.waiting_for();
			same = !w.empty() && w == last ? same + 1 : 0;
			last = w;
			if (same >= stall_seconds * 10) {
				why_ = w;
				child.end();
				return;
			}
		}
	}

	std::mutex mu_; // for the wait only
	std::condition_variable_any cv_;
	std::string why_; // written by the thread, read after it has ended
	std::jthread thread_;
};

// Set once the server has answered its last connection.
class Served
{
public:
	void set()
	{
		std::lock_guard<std::mutex> l(mu_);
		done_ = true;
		cv_.notify_all();
	}
	bool wait(Clock::time_point until)
	{
		std::unique_lock<std::mutex> l(mu_);
		return cv_.wait_until(l, until, [this] { return done_; });
	}

private:
	std::mutex mu_;
	std::condition_variable cv_;
	bool done_ = false;
};

// The exit status by its precedence (see the usage text), and the report's
// line on how the program ended.
int exit_status(const Options &o, const ChildEnd &end, const Leftovers &left,
                const std::string &stalled, bool violations, bool ended_by_request, FILE *report)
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
	if (left.timed_out && !end.timed_out) {
		std::fprintf(report,
		             "ipcm_sim: %s timed out after %g s: its descendants had not ended\n",
		             prog, o.timeout);
		return status_timed_out;
	}
	if (end.ended && ended_by_request && stalled.empty())
		std::fprintf(report,
		             "ipcm_sim: %s ended by the control connection with SIGTERM%s\n", prog,
		             end.killed ? ", then SIGKILL" : "");
	else if (end.ended) {
		std::fprintf(
		    report, "ipcm_sim: scenario %s stalled for %d s: %s; ended %s with SIGTERM%s\n",
		    o.play.c_str(), stall_seconds, stalled.c_str(), prog,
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
		return 128 + sig;
	}
	int code = WIFEXITED(end.status) ? WEXITSTATUS(end.status) : status_failed;
	if (code == 0 && o.strict && violations)
		return status_strict;
	return code;
}

// The JSON report's cause: the line exit_status() wrote, or the reason it
// writes none for.
std::string report_cause(const Options &o, int code, const char *line, bool diverged,
                         bool violations)
{
	std::string s;
	for (std::string l : split(line, '\n')) {
		if (l.rfind("ipcm_sim: ", 0) == 0)
			l.erase(0, std::strlen("ipcm_sim: "));
		if (!l.empty())
			s += (s.empty() ? "" : "; ") + l;
	}
	if (!s.empty() || code == 0)
		return s;
	if (code == status_diverged && diverged)
		return "the program's traffic differed from the capture";
	if (code == status_failed && o.strict && violations)
		return "violations found under --strict";
	return std::string(o.program[0]) + " exited with status " + std::to_string(code);
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	block_forwarded_signals();
	std::unique_ptr<Replay> replay = Replay::load(o);
	const Launch launch = plan_launch(o);
	Outputs out(o.trace, o.report);
	FILE *trace = out.trace(), *report = out.report();

	// The runner keeps counters and the first records only, whatever the
	// run's length; a replay check compares every send the program made,
	// and a control connection asks for the latest descriptors.
	Config cfg = o.cfg;
	cfg.record_limit = o.replay_check || !o.control.empty() ? SIZE_MAX : report_records;
	Simulator sim(cfg);
	for (const PlannedFault &f : o.faults)
		sim.fail(f.kind, f.target, f.value, f.count);
	if (o.log_text_set)
		sim.write_log(o.log_text);
	std::unique_ptr<LogFileFollower> log_file;
	if (!o.log_file.empty())
		log_file = std::make_unique<LogFileFollower>(sim, o.log_file);
	// Console lines come under the simulator's lock; read after the run.
	ConsoleCount console;
	sim.on_console_line([&console](const std::string &line) {
		std::fprintf(stderr, "[rtos console] %s\n", console.shown(line).c_str());
		std::fflush(stderr);
	});
	std::unique_ptr<CaptureTrace> capture;
	if (trace && o.trace_format != TraceFormat::text)
		capture = std::make_unique<CaptureTrace>(sim, trace,
		                                         o.trace_format == TraceFormat::pcapng
		                                             ? ipcmcap::Format::pcapng
		                                             : ipcmcap::Format::jsonl);
	else if (trace)
		sim.on_trace([trace](const Descriptor &d) {
			std::fprintf(trace, "%s\n", trace_line(d).c_str());
			std::fflush(trace);
		});
	for (auto &[param, nth] : o.corrupt)
		sim.corrupt_echo(param, nth);
	std::unique_ptr<Scenario> scenario = make_scenario(o.play);
	if (scenario)
		sim.play(*scenario);
	if (replay)
		replay->start(sim);
	for (auto &s : o.sends) {
		if (s.param) {
			sim.send_param(s.node, s.port, s.msg_id, s.value);
		} else if (sim.send_buffer(s.node, s.port, s.msg_id, s.payload.data(),
		                           uint32_t(s.payload.size())) < 0) {
			die("--send: the pool has no buffer for a %zu-byte payload",
			    s.payload.size());
		}
	}

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		die("socketpair: %s", std::strerror(errno));
	ProgramRun run;
	std::unique_ptr<ControlServer> control;
	if (!o.control.empty())
		control = std::make_unique<ControlServer>(o.control, sim, run);
	Child child([&] {
		close(sv[0]);
		fcntl(sv[1], F_SETFD, 0); // inherited by the program
		exec_program(o, launch, sv[1]);
	});
	close(sv[1]);
	run.started(child);
	Served served;
	std::thread server([&] {
		sim.serve(sv[0]);
		served.set();
	});
	StallWatch watch(scenario.get(), child);
	ChildEnd end = child.wait(o.timeout);
	run.finished();
	std::string stalled = watch.stop();
	Leftovers left = child.outlived(end, o.timeout, o.exit_grace,
	                                [&](Clock::time_point t) { return served.wait(t); });
	if (left.unreachable)
		server.detach();
	else
		server.join();
	if (control)
		control->stop();
	if (capture)
		capture->finish();

	std::vector<std::string> violations = sim.exit_violations();
	if (!left.ended.empty() && !left.timed_out)
		violations.push_back("descendants of the program still running after its exit: " +
		                     named(left.ended));
	// A JSON report holds the text report's lines as one of its members.
	char *text = nullptr, *cause = nullptr;
	size_t text_len = 0, cause_len = 0;
	FILE *lines = o.report_json ? open_memstream(&text, &text_len) : report;
	FILE *why = o.report_json ? open_memstream(&cause, &cause_len) : report;
	if (!lines || !why)
		die("open_memstream: %s", std::strerror(errno));
	if (scenario) {
		std::vector<std::string> summary;
		scenario->finish(summary, violations);
		for (const std::string &line : summary)
			std::fprintf(lines, "ipcm_sim: %s\n", line.c_str());
	}
	const bool diverged = replay && replay->finish(sim, lines);
	// How the program ended (a timeout, a stall, a signal) comes first, the
	// report of the pool and the violations after it.
	int code =
	    exit_status(o, end, left, stalled, !violations.empty(), run.ended_by_request(), why);
	if (o.report_json) {
		std::fflush(why);
		std::fputs(cause ? cause : "", lines);
	}
	write_report(lines, sim, violations, o.quiet);
	if (!o.quiet && console.escaped())
		std::fprintf(lines, "ipcm_sim: console: %zu bytes shown escaped (\\xNN)\n",
		             console.escaped());
	if (code == 0 && diverged)
		code = status_diverged;
	if (o.report_json) {
		std::fclose(why);
		std::fclose(lines);
		ReportFacts facts;
		facts.status = code;
		for (const std::string &l : split(text, '\n'))
			if (!l.empty())
				facts.lines.push_back(l);
		facts.cause = report_cause(o, code, cause, diverged, !violations.empty());
		for (char *const *a = o.program.data(); *a; a++)
			facts.program.push_back(*a);
		write_report_json(report, sim, violations, facts);
		std::free(text);
		std::free(cause);
	}
	std::fflush(report);
	if (left.unreachable) {
		std::fflush(nullptr); // the trace too
		_exit(code);          // the server still serves: no orderly end for it
	}
	return code;
}
