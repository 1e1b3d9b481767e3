// SPDX-License-Identifier: MIT
//
// Starting the program on its connection to the simulator, serving it,
// and collecting how it ended.
#include "runner/program_run.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "runner/control_server.hpp"
#include "runner/watchdog.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim::runner
{

namespace
{

// Watches a scenario while the program runs, and ends the program when the
// scenario has waited stall_seconds for it with no progress.
class StallWatch
{
public:
	StallWatch(Scenario *scenario, Child &child)
	{
		if (scenario)
			thread_ = std::jthread([this, scenario, &child](std::stop_token stop) {
				watch(*scenario, child, stop);
			});
	}
	// Once the program has ended: what the scenario waited for when it
	// stalled, or "".
	std::string stop()
	{
		if (thread_.joinable()) {
			thread_.request_stop();
			thread_.join();
		}
		return why_;
	}

private:
	void watch(Scenario &scenario, Child &child, std::stop_token stop)
	{
		std::string last;
		int same = 0; // tenths of a second
		ipcm_sync::Lock l(mu_);
		for (;;) {
			const auto next = Clock::now() + std::chrono::milliseconds(100);
			while (!stop.stop_requested() && Clock::now() < next)
				cv_.wait_until(l, stop, next);
			if (stop.stop_requested())
				return;
			std::string w = scenario.waiting_for();
			same = !w.empty() && w == last ? same + 1 : 0;
			last = w;
			if (same >= stall_seconds * 10) {
				why_ = w;
				child.end();
				return;
			}
		}
	}

	ipcm_sync::Mutex mu_; // for the wait only
	ipcm_sync::StopCondVar cv_;
	std::string why_; // written by the thread, read after it has ended
	std::jthread thread_;
};

// Set once the server has answered its last connection.
class Served
{
public:
	void set()
	{
		ipcm_sync::Lock l(mu_);
		done_ = true;
		cv_.notify_all();
	}
	bool wait(Clock::time_point until)
	{
		ipcm_sync::Lock l(mu_);
		while (!done_ && Clock::now() < until)
			cv_.wait_until(l, until);
		return done_;
	}

private:
	ipcm_sync::Mutex mu_;
	ipcm_sync::CondVar cv_;
	bool done_ IPCM_GUARDED_BY(mu_) = false;
};

// The program's connection to the simulator: [0] the runner's, [1] the
// program's.
struct Connection {
	int fd[2];
	Connection()
	{
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd) != 0)
			die("socketpair: %s", std::strerror(errno));
	}
};

// The open files of the twin's nodes, as the server counts them: the
// program's connection under --kernel, finished when none is left.
class TwinFiles
{
public:
	void set(int n)
	{
		ipcm_sync::Lock l(mu_);
		open_ = n;
		cv_.notify_all();
	}
	bool none(Clock::time_point until)
	{
		ipcm_sync::Lock l(mu_);
		while (open_ != 0 && Clock::now() < until)
			cv_.wait_until(l, until);
		return open_ == 0;
	}

private:
	ipcm_sync::Mutex mu_;
	ipcm_sync::CondVar cv_;
	int open_ IPCM_GUARDED_BY(mu_) = 0;
};

// Once the program runs and is served: waits for its end, then for its
// descendants until `served` says the server is done with them, and
// takes what the scenario stalled on.
RunEnd wait_end(const Options &o, Child &child, ProgramRun &run, StallWatch &watch, Watchdog &dog,
                const Finished &served)
{
	RunEnd end;
	end.child = child.wait(o.timeout);
	// From here on the simulator is needed to go on, and a thread of it
	// may be held: the run ends all the same.
	dog.arm(end, o.exit_grace + 2 * kill_grace + report_grace);
	run.finished();
	end.stalled = watch.stop();
	end.left = child.outlived(end.child, o.timeout, o.exit_grace, served);
	return end;
}

RunEnd run_kernel_program(const Options &o, const Launch &launch, Simulator &sim,
                          Scenario *scenario, Watchdog &dog, const KernelTwin &twin)
{
	ProgramRun run;
	std::unique_ptr<ControlServer> control;
	if (!o.control.empty())
		control =
		    std::make_unique<ControlServer>(o.control, sim, run, o.control_by_program);
	TwinFiles files;
	const int stop_fd = eventfd(0, EFD_CLOEXEC);
	if (stop_fd < 0)
		die("eventfd: %s", std::strerror(errno));
	// Serving before the program starts: its first open waits for it.
	std::jthread server([&sim, &files, fd = twin.fd, stop_fd](std::stop_token stop) {
		std::stop_callback wake(stop, [stop_fd] {
			const uint64_t one = 1;
			[[maybe_unused]] ssize_t w = write(stop_fd, &one, sizeof one);
		});
		sim.serve_kernel(fd, stop_fd, [&files](int n) { files.set(n); });
	});
	Child child([&] {
		close(twin.fd);
		exec_program(o, launch, -1);
	});
	run.started(child);
	StallWatch watch(scenario, child);

	// The kernel releases the files of a process that ended before its
	// parent learns of the end; the server takes them in order.
	RunEnd end =
	    wait_end(o, child, run, watch, dog, [&](Clock::time_point t) { return files.none(t); });
	// A file still open now is held outside the program's tree: the twin
	// hangs it up when the server lets go.
	server.request_stop();
	server.join();
	close(stop_fd);
	end.left.unreachable = false;
	if (control)
		control->stop();
	end.ended_by_request = run.ended_by_request();
	return end;
}

} // namespace

RunEnd run_program(const Options &o, const Launch &launch, Simulator &sim, Scenario *scenario,
                   Watchdog &dog, const KernelTwin &twin)
{
	if (twin.fd >= 0)
		return run_kernel_program(o, launch, sim, scenario, dog, twin);
	Connection conn;
	ProgramRun run;
	std::unique_ptr<ControlServer> control;
	if (!o.control.empty())
		control =
		    std::make_unique<ControlServer>(o.control, sim, run, o.control_by_program);
	Child child([&] {
		close(conn.fd[0]);
		fcntl(conn.fd[1], F_SETFD, 0); // inherited by the program
		exec_program(o, launch, conn.fd[1]);
	});
	close(conn.fd[1]);
	run.started(child);
	// Shared with the serving thread, which may outlive this call: it
	// ends only when every holder of the program's connection has let it
	// go, and one that outlives the run leaves it detached.
	auto served = std::make_shared<Served>();
	std::thread server([&sim, served, fd = conn.fd[0]] {
		sim.serve(fd);
		served->set();
	});
	StallWatch watch(scenario, child);

	RunEnd end = wait_end(o, child, run, watch, dog,
	                      [&](Clock::time_point t) { return served->wait(t); });
	if (end.left.unreachable)
		server.detach();
	else
		server.join();
	if (control)
		control->stop();
	end.ended_by_request = run.ended_by_request();
	return end;
}

} // namespace ipcmsim::runner
