// SPDX-License-Identifier: MIT
//
// The program as the runner's child, in the manner of timeout(1): it leads
// a process group of its own (the terminal's foreground group while it
// runs, when the runner had the terminal), the signals that end a program
// reach that group, it dies with the runner, and --timeout ends it.
#ifndef IPCM_SIM_RUNNER_CHILD_HPP
#define IPCM_SIM_RUNNER_CHILD_HPP

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <sys/types.h>
#include <vector>

#include "runner/descendants.hpp"

namespace ipcmsim::runner
{

struct ChildEnd {
	int status = 0;         // as waitpid gives it
	bool timed_out = false; // --timeout ended it
	bool ended = false;     // end() ended it
	bool killed = false;    // ... either needed SIGKILL after the grace period
	// What was running when the timeout or end() came (the program and its
	// descendants), signalled with it.
	std::vector<Process> running;
};

// What the program left behind when it ended: descendants that still held
// their connection to the runner.
struct Leftovers {
	std::vector<Process> ended; // the descendants ended for it
	bool timed_out = false;     // the timeout came while they were waited for
	bool killed = false;        // SIGKILL was needed after the grace period
	// Their connections were still open after that: held outside the
	// program's tree of processes.
	bool unreachable = false;
};

using Clock = std::chrono::steady_clock;
// Waits until every connection to the runner has closed, or the deadline;
// true when they have.
using Finished = std::function<bool(Clock::time_point)>;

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
	~Child();
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	pid_t pid() const { return pid_; }
	// Waits for the program's end, forwarding SIGINT, SIGTERM, SIGHUP and
	// SIGQUIT to its group and ending it after timeout seconds (0: never).
	ChildEnd wait(double timeout);
	// From another thread, while wait() runs: ends the program as a
	// timeout would (at once).
	void end();
	// After wait(): the descendants still connected to the runner get
	// `grace` seconds (cut short by the timeout, none after a timeout or
	// end()), are then ended as a timeout ends the program, and reported.
	Leftovers outlived(const ChildEnd &end, double timeout, double grace,
	                   const Finished &finished);

private:
	// The keeper thread: forwards signals, keeps the timeout and end(),
	// until its stop.
	void keep(double timeout, std::stop_token stop);
	// Makes the keeper look again (end(), its stop).
	void wake();

	pid_t pid_;
	bool terminal_ = false; // the program's group was given the terminal
	int wake_fd_ = -1;      // an eventfd: what wakes the keeper
	std::atomic<bool> ended_{false};
	// The keeper's; read after it has been joined.
	bool stopping_ = false, timed_out_ = false, killed_ = false;
	Clock::time_point start_, kill_at_ = Clock::time_point::max();
	std::vector<Process> running_;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CHILD_HPP
