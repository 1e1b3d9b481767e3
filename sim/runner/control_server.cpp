// SPDX-License-Identifier: MIT
//
// The control socket: listening, admitting the owner, reading lines.
#include "runner/control_server.hpp"

#include "runner/control_peer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

namespace
{

// A refusal's one line, to a peer that gets nothing else: not waited for.
void tell(int fd, const std::string &line)
{
	(void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// 0 when a program listens on the socket at `addr`, else the connect's
// errno: ECONNREFUSED for a socket nobody serves.
int listener(const sockaddr_un &addr)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return errno;
	int r =
	    connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
	// A full backlog: someone listens.
	if (r == EAGAIN)
		r = 0;
	close(fd);
	return r;
}

// Hooks that a stopping server hands its connections: the run is over for
// them, whatever the run's own hooks say.
class Stopping final : public RunHooks
{
public:
	Stopping(RunHooks &run, const std::atomic<bool> &stop) : run_(run), stop_(stop) {}
	void end_run() override { run_.end_run(); }
	bool running() const override { return !stop_ && run_.running(); }

private:
	RunHooks &run_;
	const std::atomic<bool> &stop_;
};

} // namespace

void ProgramRun::started(Child &child)
{
	ipcm_sync::Lock l(mu_);
	child_ = &child;
	if (end_asked_)
		child.end();
}

void ProgramRun::finished()
{
	ipcm_sync::Lock l(mu_);
	finished_ = true;
	child_ = nullptr;
}

bool ProgramRun::ended_by_request() const
{
	ipcm_sync::Lock l(mu_);
	return end_asked_;
}

void ProgramRun::end_run()
{
	ipcm_sync::Lock l(mu_);
	if (finished_)
		return;
	end_asked_ = true;
	if (child_)
		child_->end();
}

bool ProgramRun::running() const
{
	ipcm_sync::Lock l(mu_);
	return !finished_;
}

ControlServer::ControlServer(const std::string &path, Simulator &sim, RunHooks &hooks,
                             bool by_program)
    : path_(path), sim_(sim), hooks_(hooks), by_program_(by_program)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof addr.sun_path)
		die("--control=%s: a socket path of 1 to %zu bytes", path.c_str(),
		    sizeof addr.sun_path - 1);
	std::memcpy(addr.sun_path, path.data(), path.size());
	struct stat st;
	if (lstat(path.c_str(), &st) == 0) {
		// Only a socket of this user that nobody serves is taken for one
		// an ended run left; whatever else is there stays.
		if (!S_ISSOCK(st.st_mode))
			die("--control=%s: exists and is not a socket", path.c_str());
		if (st.st_uid != geteuid())
			die("--control=%s: a socket of another user", path.c_str());
		const int e = listener(addr);
		if (e == 0)
			die("--control=%s: another run listens there", path.c_str());
		if (e != ECONNREFUSED)
			die("--control=%s: cannot tell whether a run listens there: %s",
			    path.c_str(), std::strerror(e));
		unlink(path.c_str());
	}
	listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0)
		die("--control: %s", std::strerror(errno));
	// Created owner-only by the mask, never changed by path afterwards
	// (the path may name something else by then): the mode of a socket's
	// node decides who may connect; the peer's credentials are checked as
	// well.
	mode_t old = umask(0177);
	int rc = bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
	umask(old);
	if (rc != 0 || listen(listen_fd_, 8) != 0)
		die("--control=%s: %s", path.c_str(), std::strerror(errno));
	acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

ControlServer::~ControlServer()
{
	stop();
}

void ControlServer::stop()
{
	{
		ipcm_sync::Lock l(mu_);
		if (stopped_)
			return;
		stopped_ = true;
	}
	stop_ = true;
	char one = 1;
	while (write(wake_[1], &one, 1) < 0 && errno == EINTR) {
	}
	acceptor_.request_stop();
	acceptor_.join();
	// Each ends at once: its reads and writes wait on the wake too.
	for (Slot &s : slots_)
		if (s.thread.joinable())
			s.thread.join();
	close(listen_fd_);
	close(wake_[0]);
	close(wake_[1]);
	unlink(path_.c_str());
}

bool ControlServer::write_all(int fd, const std::string &s) const
{
	size_t done = 0;
	while (done < s.size()) {
		ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			pollfd p[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
			if (poll(p, 2, -1) < 0 && errno != EINTR)
				return false;
			if (p[1].revents)
				return false;
			continue;
		}
		if (n <= 0)
			return false;
		done += size_t(n);
	}
	return true;
}

void ControlServer::accept_loop(std::stop_token stop)
{
	while (!stop.stop_requested()) {
		pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (p[1].revents)
			return;
		int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		ucred cred{};
		socklen_t len = sizeof cred;
		const std::string refused =
		    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0
		        ? std::string("no credentials")
		        : peer_refusal(cred, getpid(), geteuid(), by_program_);
		if (!refused.empty()) {
			tell(fd, control_error("refused", refused) + "\n");
			close(fd);
			continue;
		}
		// A slot whose thread has ended is joined (at once) and reused.
		Slot *free = nullptr;
		for (Slot &s : slots_)
			if (s.done.load(std::memory_order_acquire)) {
				free = &s;
				break;
			}
		if (!free) {
			tell(fd, control_error("refused", "too many connections") + "\n");
			close(fd);
			continue;
		}
		if (free->thread.joinable())
			free->thread.join();
		free->done.store(false, std::memory_order_relaxed);
		free->thread = std::jthread([this, fd, free] { serve(fd, *free); });
	}
}

void ControlServer::serve(int fd, Slot &slot)
{
	Stopping hooks(hooks_, stop_);
	ControlSession session;
	std::string line;
	bool too_long = false; // the rest of an over-long line is skipped
	char buf[4096];
	for (bool open = true; open;) {
		pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			break;
		if (p[1].revents)
			break;
		if (!p[0].revents)
			continue;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n && open; i++) {
			if (buf[i] != '\n') {
				if (line.size() < control_request_max)
					line += buf[i];
				else
					too_long = true;
				continue;
			}
			std::string answer =
			    too_long
			        ? control_error("too_long",
			                        "request longer than " +
			                            std::to_string(control_request_max) + " bytes")
			        : control_answer(sim_, hooks, session, line);
			line.clear();
			too_long = false;
			open = write_all(fd, answer + "\n");
		}
	}
	close(fd);
	slot.done.store(true, std::memory_order_release);
}

} // namespace ipcmsim::runner
