// SPDX-License-Identifier: MIT
//
// The control socket of ipcm_sim --control=PATH: a Unix stream socket,
// mode 0600, that admits connections of the runner's own user from outside
// the run only (SO_PEERCRED, control_peer.hpp) and answers each request
// line of each connection in turn (control_request.hpp), while the program
// runs. A connection is served by a thread of its own, at most
// max_connections at once, each joined as soon as it ends; no read or
// write of a connection outlasts stop().
#ifndef IPCM_SIM_RUNNER_CONTROL_SERVER_HPP
#define IPCM_SIM_RUNNER_CONTROL_SERVER_HPP

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "ipcmsim/simulator.hpp"
#include "runner/child.hpp"
#include "runner/control_request.hpp"
#include "thread_annotations.hpp"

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
	mutable ipcm_sync::Mutex mu_;
	Child *child_ IPCM_GUARDED_BY(mu_) = nullptr;
	bool end_asked_ IPCM_GUARDED_BY(mu_) = false;
	bool finished_ IPCM_GUARDED_BY(mu_) = false;
};

class ControlServer
{
public:
	// Listens on `path` (dies, status 125, when it cannot); a socket of
	// this user left there by an ended run (nobody listens: the connect is
	// refused) is replaced, anything else is left as it is.
	// by_program: the program's processes are admitted too.
	ControlServer(const std::string &path, Simulator &sim, RunHooks &hooks,
	              bool by_program = false);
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
	// A connection's thread; free once `done` is set (by the thread, last).
	struct Slot {
		std::jthread thread;
		std::atomic<bool> done{true};
	};
	void accept_loop(std::stop_token stop);
	void serve(int fd, Slot &slot);
	// Writes all of s; false when the peer is gone or the server stops
	// first (a peer that does not read holds nothing past stop()).
	bool write_all(int fd, const std::string &s) const;

	std::string path_;
	Simulator &sim_;
	RunHooks &hooks_;
	const bool by_program_;
	int listen_fd_ = -1;
	int wake_[2] = {-1, -1}; // readable once stopping
	std::atomic<bool> stop_{false};
	// The acceptor's alone until stop() has joined it.
	std::array<Slot, max_connections> slots_;
	std::jthread acceptor_;
	ipcm_sync::Mutex mu_;
	bool stopped_ IPCM_GUARDED_BY(mu_) = false;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_CONTROL_SERVER_HPP
