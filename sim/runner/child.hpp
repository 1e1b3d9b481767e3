// SPDX-License-Identifier: MIT
//
// The program as the runner's child, in the manner of timeout(1): it leads
// a process group of its own (the terminal's foreground group while it
// runs, when the runner had the terminal), the signals that end a program
// reach that group, it dies with the runner, and --timeout ends it.
#ifndef IPCM_SIM_RUNNER_CHILD_HPP
#define IPCM_SIM_RUNNER_CHILD_HPP

#include <atomic>
#include <functional>
#include <sys/types.h>

namespace ipcmsim::runner
{

struct ChildEnd {
	int status = 0;         // as waitpid gives it
	bool timed_out = false; // --timeout ended it
	bool ended = false;     // end() ended it
	bool killed = false;    // ... either needed SIGKILL after the grace period
};

// Seconds between the SIGTERM of a timeout and the SIGKILL.
constexpr double kill_grace = 2.0;

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread and in
// every thread it starts afterwards: called before the runner starts its
// first thread, so that only the keeper of a Child ever takes them.
void block_forwarded_signals();

class Child
{
public:
	// Forks; the child calls exec_fn (which does not return) once it leads
	// its own group and dies with the runner.
	explicit Child(const std::function<void()> &exec_fn);
	pid_t pid() const { return pid_; }
	// Waits for the program's end, forwarding SIGINT, SIGTERM, SIGHUP and
	// SIGQUIT to its group and ending it after timeout seconds (0: never).
	ChildEnd wait(double timeout);
	// From another thread, while wait() runs: ends the program as a
	// timeout would (within 50 ms).
	void end();

private:
	// The keeper thread: forwards signals, keeps the timeout and end().
	void keep(double timeout);

	pid_t pid_;
	bool terminal_ = false; // the program's group was given the terminal
	std::atomic<bool> done_{false}, ended_{false};
	// The keeper's; read after it has been joined.
	bool stopping_ = false, timed_out_ = false, killed_ = false;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CHILD_HPP
