// SPDX-License-Identifier: MIT
//
// The program's process: its group, the terminal, forwarded signals, the
// death signal and the timeout.
#include "runner/child.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

namespace
{

// Set before the handlers are installed; read by them.
volatile sig_atomic_t group = 0;
volatile sig_atomic_t timed_out = 0, killed = 0;
std::atomic<bool> ended{false}; // end() asked for it

const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handlers leave errno as they found it.
void forward(int sig)
{
	int e = errno;
	if (group > 0)
		kill(-pid_t(group), sig);
	errno = e;
}

// The timer: SIGTERM at the timeout, SIGKILL after the grace period.
void arm(double seconds)
{
	itimerval t{};
	t.it_value.tv_sec = time_t(seconds);
	t.it_value.tv_usec = suseconds_t((seconds - double(time_t(seconds))) * 1e6);
	if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0)
		t.it_value.tv_usec = 1;
	setitimer(ITIMER_REAL, &t, nullptr);
}

void on_alarm(int)
{
	int e = errno;
	if (group > 0 && !timed_out) {
		timed_out = 1;
		kill(-pid_t(group), SIGTERM);
		kill(-pid_t(group), SIGCONT);
		arm(kill_grace);
	} else if (group > 0) {
		killed = 1;
		kill(-pid_t(group), SIGKILL);
	}
	errno = e;
}

void handle(int sig, void (*fn)(int))
{
	struct sigaction sa {
	};
	sa.sa_handler = fn;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(sig, &sa, nullptr);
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

Child::Child(const std::function<void()> &exec_fn)
{
	std::fflush(nullptr);
	pid_t parent = getpid();
	// The child's signals stay blocked until it is ready, so that a
	// forwarded one is not lost to the runner's handlers.
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &old);
	pid_ = fork();
	if (pid_ < 0)
		die("fork: %s", std::strerror(errno));
	if (pid_ == 0) {
		setpgid(0, 0);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(status_failed); // the runner is gone already
		give_terminal(getpid());
		for (int s : forwarded)
			signal(s, SIG_DFL);
		signal(SIGPIPE, SIG_DFL);
		sigprocmask(SIG_SETMASK, &old, nullptr);
		exec_fn();
		_exit(status_cannot_run);
	}
	setpgid(pid_, pid_); // whichever of the two comes first
	group = pid_;
	terminal_ = give_terminal(pid_);
	for (int s : forwarded)
		handle(s, forward);
	handle(SIGALRM, on_alarm);
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

ChildEnd Child::wait(double timeout)
{
	if (timeout > 0)
		arm(timeout);
	ChildEnd end;
	for (;;) {
		int st;
		pid_t r = waitpid(pid_, &st, terminal_ ? WUNTRACED : 0);
		if (r < 0 && errno == EINTR)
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
	itimerval off{};
	setitimer(ITIMER_REAL, &off, nullptr);
	group = 0;
	if (terminal_)
		take_terminal_back();
	end.ended = ended.load();
	end.timed_out = timed_out && !end.ended;
	end.killed = killed;
	return end;
}

void Child::end()
{
	ended = true;
	arm(0); // the timer's path, at once
}

} // namespace ipcmsim::runner
