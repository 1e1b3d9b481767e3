// SPDX-License-Identifier: MIT
//
// The engine behind the driver's twin: each call the module hands over is
// answered from the engine, as the control socket's server answers an
// interposer's; each node the program opens is still one socket pair of the
// engine's, whose program end this server keeps and relays into the open
// file's queue in the kernel.
#include "interpose/twin.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/engine.hpp"
#include "interpose/wire.hpp"
#include "ipcm_twin.h"
#include "thread_annotations.hpp"

namespace ipcmsim
{

static_assert(sizeof(ipcm_twin_req) == 80, "the module's request record");
static_assert(sizeof(ipcm_twin_ans) == 64, "the module's answer record");
static_assert(IPCM_TWIN_NODE_CORE == int(Node::core) && IPCM_TWIN_NODE_MSG == int(Node::msg) &&
                  IPCM_TWIN_NODE_SYS == int(Node::sys) && IPCM_TWIN_NODE_ANON == int(Node::anon),
              "the twin numbers the nodes as the node table does");

const char *twin_path()
{
	return IPCM_TWIN_DEV;
}

int twin_open(TwinRegion *region)
{
	int fd = ::open(IPCM_TWIN_DEV, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	ipcm_twin_region r{};
	if (::ioctl(fd, IPCM_TWIN_IOC_REGION, &r) != 0 || r.version != IPCM_TWIN_VERSION) {
		::close(fd);
		return -EPROTO;
	}
	region->base = r.base;
	region->size = r.size;
	return fd;
}

namespace
{

ssize_t write_all(int fd, const void *p, size_t n)
{
	ssize_t r;
	do
		r = ::write(fd, p, n);
	while (r < 0 && errno == EINTR);
	return r;
}

class TwinServer
{
public:
	TwinServer(Engine &e, int fd, const std::function<void(int)> &open_files)
	    : engine_(e), fd_(fd), open_files_(open_files)
	{
		ep_ = epoll_create1(EPOLL_CLOEXEC);
		stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		epoll_event ev{};
		ev.events = EPOLLIN;
		ev.data.u32 = 0; // no file has id 0
		epoll_ctl(ep_, EPOLL_CTL_ADD, stop_fd_, &ev);
		relay_ = std::jthread([this](std::stop_token stop) { relay(stop); });
	}
	~TwinServer()
	{
		relay_.request_stop();
		wake();
		relay_.join();
		ipcm_sync::Lock l(mu_);
		for (auto &[id, f] : files_) {
			::close(f.app_fd);
			engine_.close_node(f.handle);
		}
		::close(ep_);
		::close(stop_fd_);
	}

	bool usable() const { return ep_ >= 0 && stop_fd_ >= 0; }

	// Calls and notices, in the order the module queued them.
	void run(int stop_fd)
	{
		ipcm_twin_req reqs[32];
		std::vector<ipcm_twin_ans> answers;
		for (;;) {
			pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
			if (::poll(p, 2, -1) < 0) {
				if (errno == EINTR)
					continue;
				return;
			}
			if (p[1].revents)
				return;
			if (!(p[0].revents & POLLIN))
				continue;
			const ssize_t n = ::read(fd_, reqs, sizeof reqs);
			if (n < 0 && (errno == EINTR || errno == EAGAIN))
				continue;
			if (n <= 0)
				return;
			answers.clear();
			for (size_t i = 0; i < size_t(n) / sizeof reqs[0]; i++) {
				ipcm_twin_ans a{};
				if (take(reqs[i], a))
					answers.push_back(a);
			}
			if (!answers.empty())
				write_all(fd_, answers.data(), answers.size() * sizeof answers[0]);
		}
	}

private:
	struct Open {
		uint32_t handle;
		int app_fd; // the program's end of the engine's socket pair, relayed
	};

	void wake()
	{
		const uint64_t one = 1;
		[[maybe_unused]] ssize_t r = ::write(stop_fd_, &one, sizeof one);
	}

	void told(size_t open)
	{
		if (open_files_)
			open_files_(int(open));
	}

	// One request: whether it has an answer (a call does).
	bool take(const ipcm_twin_req &q, ipcm_twin_ans &a)
	{
		a.op = IPCM_TWIN_ANSWER;
		a.seq = q.seq;
		a.file = q.file;
		if (q.op == IPCM_TWIN_OPEN) {
			open(q, a);
			return true;
		}
		uint32_t handle = 0;
		{
			ipcm_sync::Lock l(mu_);
			auto it = files_.find(q.file);
			if (it != files_.end())
				handle = it->second.handle;
		}
		const uint32_t size = std::min<uint32_t>(q.size, IPCM_TWIN_DATA);
		const bool nobuf = (q.flags & IPCM_TWIN_NOBUF) != 0;
		switch (q.op) {
		case IPCM_TWIN_RELEASE:
			release(q.file);
			return false;
		case IPCM_TWIN_TAKEN: {
			const uint64_t stamp = q.len & ~uint64_t(1);
			if (handle)
				engine_.taken(handle, 1, &stamp);
			return false;
		}
		case IPCM_TWIN_IOCTL: {
			std::memcpy(a.data, q.data, size);
			int err = 0;
			a.result =
			    handle ? engine_.ioctl(handle, q.code, q.arg,
			                           size && !nobuf ? a.data : nullptr, size, &err)
			           : -1;
			a.err = handle ? err : EBADF;
			a.size = size;
			return true;
		}
		case IPCM_TWIN_WRITE: {
			// The engine looks at the first bytes only; the length is
			// the caller's.
			uint8_t buf[IPCM_TWIN_DATA] = {};
			std::memcpy(buf, q.data, size);
			int err = 0;
			a.result = handle ? engine_.write(handle, nobuf ? nullptr : buf,
			                                  size_t(q.len), &err)
			                  : -1;
			a.err = handle ? err : EBADF;
			return true;
		}
		}
		if (q.seq == 0)
			return false;
		a.result = -1;
		a.err = ENOSYS;
		return true;
	}

	void open(const ipcm_twin_req &q, ipcm_twin_ans &a)
	{
		if (q.node >= IPCM_TWIN_NODES) {
			a.result = -1;
			a.err = ENODEV;
			return;
		}
		// The flags the program opened with, as the records show them;
		// the rest of the kernel's file flags are its own.
		const int flags = int(q.arg) & (O_ACCMODE | O_NONBLOCK);
		int app_fd = -1;
		const int h = engine_.open_node(Node(q.node), flags, &app_fd);
		if (h < 0) {
			a.result = -1;
			a.err = -h;
			return;
		}
		fcntl(app_fd, F_SETFD, FD_CLOEXEC);
		fcntl(app_fd, F_SETFL, fcntl(app_fd, F_GETFL) | O_NONBLOCK);
		size_t open;
		{
			ipcm_sync::Lock l(mu_);
			files_[q.file] = Open{uint32_t(h), app_fd};
			epoll_event ev{};
			ev.events = EPOLLIN;
			ev.data.u32 = q.file;
			epoll_ctl(ep_, EPOLL_CTL_ADD, app_fd, &ev);
			open = files_.size();
		}
		a.result = 0;
		told(open);
	}

	void release(uint32_t file)
	{
		uint32_t handle;
		size_t open;
		{
			ipcm_sync::Lock l(mu_);
			auto it = files_.find(file);
			if (it == files_.end())
				return;
			handle = it->second.handle;
			epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.app_fd, nullptr);
			::close(it->second.app_fd);
			files_.erase(it);
			open = files_.size();
		}
		// The engine's end now reads as closed everywhere: released.
		engine_.close_node(handle);
		told(open);
	}

	// The packets the engine sent on a file's socket, to its queue.
	void relay(std::stop_token stop)
	{
		epoll_event ev[16];
		std::vector<ipcm_twin_ans> out;
		while (!stop.stop_requested()) {
			const int n = epoll_wait(ep_, ev, 16, -1);
			if (n < 0 && errno != EINTR)
				return;
			out.clear();
			ipcm_sync::Lock l(mu_);
			for (int i = 0; i < n; i++)
				if (ev[i].data.u32)
					drain(ev[i].data.u32, out);
			if (!out.empty())
				write_all(fd_, out.data(), out.size() * sizeof out[0]);
		}
	}

	void drain(uint32_t file, std::vector<ipcm_twin_ans> &out) IPCM_REQUIRES(mu_)
	{
		auto it = files_.find(file);
		if (it == files_.end())
			return;
		uint8_t pkt[64];
		for (;;) {
			const ssize_t n = ::recv(it->second.app_fd, pkt, sizeof pkt, MSG_DONTWAIT);
			if (n < 0)
				return; // nothing more for now
			ipcm_twin_ans a{};
			a.file = file;
			if (n == 0) {
				// The driver's side is gone (a hang-up).
				a.op = IPCM_TWIN_HANGUP;
				epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.app_fd, nullptr);
				out.push_back(a);
				return;
			}
			wire::FaultPacket f;
			if (size_t(n) == sizeof f && std::memcmp(pkt, wire::fault_magic, 8) == 0) {
				std::memcpy(&f, pkt, sizeof f);
				a.op = IPCM_TWIN_FAULT;
				a.err = f.err;
			} else if (n == 8 && std::memcmp(pkt, wire::wake_magic, 8) == 0) {
				a.op = IPCM_TWIN_SKIP;
			} else {
				a.op = IPCM_TWIN_POST;
				a.size = uint32_t(std::min<ssize_t>(n, IPCM_TWIN_DATA));
				std::memcpy(a.data, pkt, a.size);
			}
			out.push_back(a);
		}
	}

	Engine &engine_;
	const int fd_;
	const std::function<void(int)> &open_files_;
	int ep_ = -1, stop_fd_ = -1; // the relay's epoll set and its wake
	ipcm_sync::Mutex mu_;
	std::map<uint32_t, Open> files_ IPCM_GUARDED_BY(mu_); // by the module's file id
	std::jthread relay_;                                  // last: it uses the rest
};

} // namespace

int serve_twin(Engine &engine, int fd, int stop_fd, const std::function<void(int)> &open_files)
{
	if (fcntl(fd, F_GETFD) < 0)
		return -errno;
	{
		TwinServer s(engine, fd, open_files);
		if (s.usable())
			s.run(stop_fd);
	}
	::close(fd);
	return 0;
}

} // namespace ipcmsim
