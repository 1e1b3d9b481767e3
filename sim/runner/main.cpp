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
// Here: the run, from the options to the report, served through the
// public Simulator; the options are in options.cpp, starting the program
// in launch.cpp, the report in report.cpp, and the scenarios played come
// from the exercises.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipcm_exercise_scenarios.hpp"
#include "ipcmsim/simulator.hpp"
#include "runner/capture_trace.hpp"
#include "runner/launch.hpp"
#include "runner/log_file.hpp"
#include "runner/options.hpp"
#include "runner/replay.hpp"
#include "runner/report.hpp"

using namespace ipcmsim;
using namespace ipcmsim::runner;

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	std::unique_ptr<Replay> replay = Replay::load(o);
	std::string preload = find_preload(o);
	if (!is_file(preload))
		die("the interposer library %s is missing (see --preload)", preload.c_str());

	FILE *trace = nullptr;
	if (!o.trace.empty()) {
		trace = o.trace == "-" ? stderr : std::fopen(o.trace.c_str(), "w");
		if (!trace)
			die("--trace=%s: %s", o.trace.c_str(), std::strerror(errno));
	}
	FILE *report = stderr;
	if (!o.report.empty()) {
		report = std::fopen(o.report.c_str(), "w");
		if (!report)
			die("--report=%s: %s", o.report.c_str(), std::strerror(errno));
	}

	Simulator sim(o.cfg);
	for (const PlannedFault &f : o.faults)
		sim.fail(f.kind, f.target, f.value, f.count);
	if (o.log_text_set)
		sim.write_log(o.log_text);
	std::unique_ptr<LogFileFollower> log_file;
	if (!o.log_file.empty())
		log_file = std::make_unique<LogFileFollower>(sim, o.log_file);
	sim.on_console_line([](const std::string &line) {
		std::fprintf(stderr, "[rtos console] %s\n", line.c_str());
		std::fflush(stderr);
	});
	if (trace && o.trace_jsonl)
		trace_jsonl(sim, trace);
	else if (trace)
		sim.on_trace([trace](const Descriptor &d) {
			std::fprintf(trace, "%s\n", describe(d, true).c_str());
			std::fflush(trace);
		});
	for (auto &[param, nth] : o.corrupt)
		sim.corrupt_echo(param, nth);
	std::unique_ptr<Scenario> scenario = ipcm_exercise::make_scenario(o.play);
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
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		die("fork: %s", std::strerror(errno));
	if (pid == 0) {
		close(sv[0]);
		fcntl(sv[1], F_SETFD, 0); // inherited by the program
		exec_program(o, preload, sv[1]);
	}
	close(sv[1]);
	// The terminal's signals reach the program; the report still follows.
	signal(SIGINT, SIG_IGN);
	signal(SIGQUIT, SIG_IGN);
	std::thread server([&] { sim.serve(sv[0]); });
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	server.join();

	int code;
	if (WIFEXITED(status)) {
		code = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		code = 128 + WTERMSIG(status);
		std::fprintf(report, "ipcm_sim: %s killed by signal %d (%s)\n", o.program[0],
		             WTERMSIG(status), strsignal(WTERMSIG(status)));
	} else {
		code = status_failed;
	}

	std::vector<std::string> violations = sim.exit_violations();
	if (scenario) {
		std::vector<std::string> summary;
		scenario->finish(summary, violations);
		for (const std::string &line : summary)
			std::fprintf(report, "ipcm_sim: %s\n", line.c_str());
	}
	const bool diverged = replay && replay->finish(sim, report);
	write_report(report, sim, violations, o.quiet);
	std::fflush(report);
	if (trace && trace != stderr)
		std::fclose(trace);
	if (o.strict && !violations.empty())
		return status_failed;
	return code == 0 && diverged ? status_diverged : code;
}
