// SPDX-License-Identifier: MIT
//
// --log-file: the companion core's log buffer follows a file while the
// program runs, so that a test can make the companion core log something
// new at the moment it chooses.
#ifndef IPCM_SIM_RUNNER_LOG_FILE_HPP
#define IPCM_SIM_RUNNER_LOG_FILE_HPP

#include <string>
#include <thread>

#include "ipcmsim/simulator.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim::runner
{

class LogFileFollower
{
public:
	// Puts the file's text into the log buffer, then looks at the file
	// again every 20 ms and puts it there whenever it changed. Dies when
	// the file cannot be read at first.
	LogFileFollower(Simulator &sim, const std::string &path);
	~LogFileFollower();
	LogFileFollower(const LogFileFollower &) = delete;
	LogFileFollower &operator=(const LogFileFollower &) = delete;

private:
	void update();

	Simulator &sim_;
	// text_ is the thread's once it runs.
	std::string path_, text_;
	ipcm_sync::Mutex mu_; // for the wait only
	ipcm_sync::StopCondVar cv_;
	std::jthread thread_; // stopped and joined first on destruction
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_LOG_FILE_HPP
