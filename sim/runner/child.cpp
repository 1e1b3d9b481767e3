// SPDX-License-Identifier: MIT
//
// The program's process: its group, the terminal, forwarded signals, the
// death signal and the timeout. The runner's own threads keep the
// forwarded signals blocked; one thread takes them from a signalfd and
// also keeps the time (no work in signal handlers). It sleeps until a
// signal, a deadline, end() or its stop comes, nothing polled in slices.
#include "runner/child.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

namespace
{

const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t forwarded_set()
{
	sigset_t s;
	sigemptyset(&s);
	for (int sig : forwarded)
		sigaddset(&s, sig);
	return s;
}

// Gives the terminal on standard input to group pg, when this process's
// group has it; true when it did.
bool give_terminal(pid_t pg)
{
	if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp())
		return false;
	sighandler_t old = signal(SIGTTOU, SIG_IGN);
	bool ok = tcsetpgrp(STDIN_FILENO, pg) == 0;
	signal(SIGTTOU, old);
	return ok;
}

void take_terminal_back()
{
	sighandler_t old = signal(SIGTTOU, SIG_IGN);
	tcsetpgrp(STDIN_FILENO, getpgrp());
	signal(SIGTTOU, old);
}

} // namespace

void block_forwarded_signals()
{
	sigset_t fwd = forwarded_set();
	pthread_sigmask(SIG_BLOCK, &fwd, nullptr);
}

Child::Child(const std::function<void()> &exec_fn)
{
	std::fflush(nullptr);
	pid_t parent = getpid();
	// Blocked from here on in the runner (its threads inherit the mask);
	// the child unblocks them once it is ready.
	block_forwarded_signals();
	// Whatever the program starts stays below the runner, to be found and
	// ended with it.
	adopt_orphans();
	pid_ = fork();
	if (pid_ < 0)
		die("fork: %s", std::strerror(errno));
	if (pid_ == 0) {
		setpgid(0, 0);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(status_failed); // the runner is gone already
		give_terminal(getpid());
		signal(SIGPIPE, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		pthread_sigmask(SIG_SETMASK, &none, nullptr);
		exec_fn();
		_exit(status_cannot_run);
	}
	setpgid(pid_, pid_); // whichever of the two comes first
	wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (wake_fd_ < 0)
		die("eventfd: %s", std::strerror(errno));
	terminal_ = give_terminal(pid_);
}

void Child::keep(double timeout, std::stop_token stop)
{
	const sigset_t fwd = forwarded_set();
	const int sfd = signalfd(-1, &fwd, SFD_CLOEXEC | SFD_NONBLOCK);
	if (sfd < 0)
		die("signalfd: %s", std::strerror(errno));
	std::stop_callback woken(stop, [this] { wake(); });
	const auto due = timeout > 0 ? start_ + std::chrono::duration_cast<Clock::duration>(
	                                            std::chrono::duration<double>(timeout))
	                             : Clock::time_point::max();
	while (!stop.stop_requested()) {
		const auto now = Clock::now();
		if (!stopping_ && (ended_ || now >= due)) {
			stopping_ = true;
			timed_out_ = !ended_;
			// The program's group, and what left it.
			running_ = descendants();
			kill(-pid_, SIGTERM);
			signal_each(running_, SIGTERM);
			kill(-pid_, SIGCONT);
			signal_each(running_, SIGCONT);
			kill_at_ = now + std::chrono::duration_cast<Clock::duration>(
			                     std::chrono::duration<double>(kill_grace));
		}
		if (stopping_ && !killed_ && now >= kill_at_) {
			killed_ = true;
			kill(-pid_, SIGKILL);
			signal_each(descendants(), SIGKILL);
		}
		// Until the next deadline, rounded up to whole milliseconds.
		const auto next = !stopping_ ? due : !killed_ ? kill_at_ : Clock::time_point::max();
		int ms = -1;
		if (next != Clock::time_point::max()) {
			const auto left =
			    std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now())
			        .count();
			ms = int(std::clamp<decltype(left)>(left, 0, 60 * 1000));
		}
		pollfd p[2] = {{sfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
		if (::poll(p, 2, ms) < 0 && errno != EINTR)
			die("poll: %s", std::strerror(errno));
		// Once stopped (the program has been waited for), a signal is
		// left pending for what comes after: the watchdog.
		signalfd_siginfo si;
		while (!stop.stop_requested() && read(sfd, &si, sizeof si) == ssize_t(sizeof si))
			kill(-pid_, int(si.ssi_signo));
		uint64_t v;
		if (p[1].revents & POLLIN)
			(void)!read(wake_fd_, &v, sizeof v);
	}
	close(sfd);
}

void Child::wake()
{
	const uint64_t one = 1;
	(void)!::write(wake_fd_, &one, sizeof one);
}

ChildEnd Child::wait(double timeout)
{
	start_ = Clock::now();
	std::jthread keeper([this, timeout](std::stop_token stop) { keep(timeout, stop); });
	ChildEnd end;
	for (;;) {
		int st;
		// Any child: the program's orphans, adopted, are reaped as they
		// end, not left zombies that count as alive.
		pid_t r = waitpid(-1, &st, terminal_ ? WUNTRACED : 0);
		if ((r < 0 && errno == EINTR) || (r > 0 && r != pid_))
			continue;
		if (r < 0) {
			end.status = status_failed << 8;
			break;
		}
		if (WIFSTOPPED(st)) {
			// Stopped from the terminal: the runner stops too, as a job
			// of the shell, and both go on together.
			take_terminal_back();
			raise(SIGSTOP);
			give_terminal(pid_);
			kill(-pid_, SIGCONT);
			continue;
		}
		end.status = st;
		break;
	}
	keeper.request_stop();
	keeper.join();
	if (terminal_)
		take_terminal_back();
	end.ended = ended_;
	end.timed_out = timed_out_;
	end.killed = killed_;
	end.running = running_;
	return end;
}

Leftovers Child::outlived(const ChildEnd &end, double timeout, double grace,
                          const Finished &finished)
{
	using std::chrono::duration;
	using std::chrono::duration_cast;
	auto after = [](double s) {
		return Clock::now() + duration_cast<Clock::duration>(duration<double>(s));
	};
	Leftovers left;
	Clock::time_point kill_at;
	if (end.timed_out || end.ended) {
		// Signalled already with the program: the rest of its grace.
		if (finished(kill_at_))
			return left;
		kill_at = kill_at_;
		left.ended = descendants();
		left.timed_out = end.timed_out;
	} else {
		auto due = timeout > 0
		               ? start_ + duration_cast<Clock::duration>(duration<double>(timeout))
		               : Clock::time_point::max();
		auto until = std::min(after(grace), due);
		if (finished(until))
			return left;
		left.timed_out = until == due;
		left.ended = descendants();
		signal_each(left.ended, SIGTERM);
		signal_each(left.ended, SIGCONT);
		kill_at = after(kill_grace);
	}
	if (!finished(kill_at)) {
		left.killed = true;
		signal_each(descendants(), SIGKILL);
		left.unreachable = !finished(after(kill_grace));
	}
	return left;
}

void Child::end()
{
	ended_ = true;
	wake();
}

Child::~Child()
{
	if (wake_fd_ >= 0)
		close(wake_fd_);
}

} // namespace ipcmsim::runner
