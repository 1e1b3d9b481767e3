// SPDX-License-Identifier: MIT
//
// The watchdog of the run's end: signals from a signalfd, its stop from an
// eventfd, the deadline as poll's timeout; nothing here takes a lock of
// the simulator.
#include "runner/watchdog.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/child.hpp"
#include "runner/exit_status.hpp"
#include "runner/json_forms.hpp"

namespace ipcmsim::runner
{

void block_child_signal()
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGCHLD);
	pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

Watchdog::Watchdog(const Options &o, FILE *report)
    : o_(o), report_fd_(report ? fileno(report) : STDERR_FILENO),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
	if (wake_fd_ < 0)
		die("watchdog: %s", std::strerror(errno));
}

Watchdog::~Watchdog()
{
	disarm();
	close(wake_fd_);
}

void Watchdog::arm(const RunEnd &end, double seconds)
{
	if (thread_.joinable())
		return;
	end_ = end;
	thread_ = std::jthread([this, seconds](std::stop_token stop) { watch(stop, seconds); });
}

void Watchdog::disarm()
{
	if (thread_.joinable()) {
		thread_.request_stop();
		thread_.join();
	}
}

namespace
{

void write_all(int fd, const std::string &s)
{
	for (size_t done = 0; done < s.size();) {
		ssize_t n = ::write(fd, s.data() + done, s.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += size_t(n);
	}
}

// The runner's adopted children that have ended; the program itself has
// been waited for already.
void reap()
{
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

} // namespace

void Watchdog::watch(std::stop_token stop, double seconds)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
		sigaddset(&set, sig);
	const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
	if (sfd < 0)
		die("watchdog: %s", std::strerror(errno));
	const int wake = wake_fd_;
	// Closed with the watchdog, after the join: the stop's callback may
	// still be writing when this thread sees the stop.
	std::stop_callback woken(stop, [wake] {
		const uint64_t one = 1;
		(void)!::write(wake, &one, sizeof one);
	});
	auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
	                                   std::chrono::duration<double>(seconds));
	const char *why = "the simulator did not finish its report in time: one of its threads is "
	                  "held (the program may have written over memory it shares with the "
	                  "runner)";
	int signalled = 0;
	reap(); // what ended before the watch
	while (!stop.stop_requested()) {
		const auto left =
		    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
		if (left <= 0)
			fire(why, signalled);
		pollfd p[2] = {{sfd, POLLIN, 0}, {wake, POLLIN, 0}};
		if (::poll(p, 2, int(std::min<decltype(left)>(left, 60 * 1000))) < 0 &&
		    errno != EINTR)
			break;
		signalfd_siginfo si;
		while (read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
			if (si.ssi_signo == SIGCHLD) {
				reap();
				continue;
			}
			// Asked to end: what is left of the report gets the grace
			// of a timeout.
			const auto soon =
			    Clock::now() + std::chrono::duration_cast<Clock::duration>(
			                       std::chrono::duration<double>(kill_grace));
			if (soon < deadline) {
				deadline = soon;
				signalled = int(si.ssi_signo);
				why = "asked to end by a signal before the run was over "
				      "(descendants of "
				      "the program waited for, or the report)";
			}
		}
	}
	close(sfd);
}

void Watchdog::fire(const char *why, int signalled)
{
	// Nothing the program started outlives the runner.
	signal_each(descendants(), SIGKILL);
	// How the program ended needs nothing of the simulator.
	char *text = nullptr;
	size_t len = 0;
	FILE *lines = open_memstream(&text, &len);
	int code = lines ? exit_status(o_, end_, false, lines) : status_failed;
	if (lines) {
		std::fprintf(lines, "ipcm_sim: %s; no accounts or violations reported\n", why);
		std::fclose(lines);
	}
	// Nothing could be checked: not a success.
	if (signalled)
		code = 128 + signalled;
	else if (code == 0)
		code = status_failed;
	const std::string t = text ? text : "";
	std::free(text);
	if (o_.report_json) {
		std::vector<std::string> l;
		for (const std::string &line : split(t, '\n'))
			if (!line.empty())
				l.push_back(line);
		std::vector<std::string> program;
		for (char *const *a = o_.program.data(); *a; a++)
			program.push_back(*a);
		const std::string cause =
		    l.empty() ? std::string(why) : l.back().substr(std::strlen("ipcm_sim: "));
		write_all(report_fd_, "{\"format\":\"ipcm-sim-report\",\"version\":1,\"status\":" +
		                          std::to_string(code) +
		                          ",\"cause\":" + json_quoted(cause) +
		                          ",\"program\":" + json_strings(program) +
		                          ",\"lines\":" + json_strings(l) + "}\n");
	} else {
		write_all(report_fd_, t);
	}
	_exit(code);
}

} // namespace ipcmsim::runner
