// SPDX-License-Identifier: MIT
//
// The control socket of ipcm_sim --control=PATH: a Unix stream socket,
// mode 0600, that admits connections of the runner's own user only
// (SO_PEERCRED) and answers each request line of each connection in turn
// (control_request.hpp), while the program runs.
#ifndef IPCM_SIM_RUNNER_CONTROL_SERVER_HPP
#define IPCM_SIM_RUNNER_CONTROL_SERVER_HPP

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipcmsim/simulator.hpp"
#include "runner/child.hpp"
#include "runner/control_request.hpp"

namespace ipcmsim::runner
{

// The run as its control connection sees it: the program, once started,
// and whether a request ended it.
class ProgramRun final : public RunHooks
{
public:
	// The program has started; an "end" asked for before is carried out.
	void started(Child &child);
	// The program has ended.
	void finished();
	bool ended_by_request() const;

	void end_run() override;
	bool running() const override;

private:
	mutable std::mutex mu_;
	Child *child_ = nullptr;
	bool end_asked_ = false, finished_ = false;
};

class ControlServer
{
public:
	// Listens on `path` (dies, status 125, when it cannot); a socket left
	// there by an ended run is replaced, anything else is not.
	ControlServer(const std::string &path, Simulator &sim, RunHooks &hooks);
	// stop().
	~ControlServer();
	ControlServer(const ControlServer &) = delete;
	ControlServer &operator=(const ControlServer &) = delete;

	// Refuses new connections, answers the waits of those open with an
	// error, closes them and removes the socket. Idempotent.
	void stop();

	// Connections open at once, at most; one more is told so and closed.
	static constexpr int max_connections = 16;

private:
	void accept_loop();
	void serve(int fd);

	std::string path_;
	Simulator &sim_;
	RunHooks &hooks_;
	int listen_fd_ = -1;
	int wake_[2] = {-1, -1}; // readable once stopping
	std::atomic<bool> stop_{false};
	std::atomic<int> open_{0};
	std::thread acceptor_;
	std::mutex mu_;
	std::vector<std::thread> connections_;
	bool stopped_ = false;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CONTROL_SERVER_HPP
