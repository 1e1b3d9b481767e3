// SPDX-License-Identifier: MIT
//
// The end of a run the simulator cannot finish: once the program has
// ended, the report needs the simulator, and a program that wrote over
// memory it shares with the runner can leave one of the simulator's
// threads held for ever with the simulator's lock. The watchdog needs
// neither: past its deadline, or kill_grace seconds after a SIGINT, SIGTERM
// or SIGHUP to the runner, it writes what is known without the simulator
// (how the program ended, and that the report could not be made), ends
// what the program left running, and ends the runner. It also reaps the processes the runner
// adopted (the program's orphans) as they end, so that none stays a zombie that counts as alive.
#ifndef IPCM_SIM_RUNNER_WATCHDOG_HPP
#define IPCM_SIM_RUNNER_WATCHDOG_HPP

#include <cstdio>
#include <stop_token>
#include <thread>

#include "runner/options.hpp"
#include "runner/program_run.hpp"

namespace ipcmsim::runner
{

// Seconds the runner has, after the program's end and what waits for its
// descendants, to finish its report.
constexpr double report_grace = 5.0;

// Blocks SIGCHLD in the calling thread and the threads it starts (called
// with block_forwarded_signals(), before the first thread): the watchdog
// takes it.
void block_child_signal();

class Watchdog
{
public:
	// report: where the report goes (its descriptor is written to).
	Watchdog(const Options &o, FILE *report);
	// disarm().
	~Watchdog();
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

	// The program has ended as `end` says: from now on the watchdog keeps
	// the time, `seconds` more to go. Once only.
	void arm(const RunEnd &end, double seconds);
	// The report is written: the watchdog stops.
	void disarm();

private:
	void watch(std::stop_token stop, double seconds);
	// Writes what is known, and ends the runner (with 128 + signalled
	// when a signal asked it to end); `why` says what is missing.
	[[noreturn]] void fire(const char *why, int signalled);

	const Options &o_;
	int report_fd_;
	const int wake_fd_; // an eventfd: what wakes the thread at its stop
	RunEnd end_;        // set before the thread starts
	std::jthread thread_;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_WATCHDOG_HPP
