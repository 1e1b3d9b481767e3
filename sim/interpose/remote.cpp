// SPDX-License-Identifier: MIT
//
// The preloaded form: the interposer forwards every device call over the
// control socket named by IPCM_SIM_FD to the simulator process. Without
// that variable the device paths fail to open with ENOENT. With it, a
// connection that is not there (closed by the program before its first
// device call, say) or that breaks is said on standard error at once, and
// the device calls fail with EIO: never a wait for an answer that cannot
// come.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/util.hpp"
#include "interpose/answers.hpp"
#include "interpose/backend.hpp"
#include "interpose/wire.hpp"
#include "ipcm_driver.h"
#include "ipcmsim/nodes.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim
{

namespace
{

using wire::Reply;
using wire::Request;
using namespace wire;

// The descriptor number IPCM_SIM_FD names, or -1.
int named_fd()
{
	const char *s = std::getenv(env_fd);
	if (!s)
		return -1;
	char *end;
	long v = std::strtol(s, &end, 10);
	return *s && !*end && v >= 0 && v < 1 << 30 ? int(v) : -1;
}

// Read once, before the program runs: the number the program may neither
// close nor replace.
int reserved = -1;

class Remote final : public Backend, private Answers::Link
{
public:
	Answers answers_{*this};

	// The control socket, or -1 when there is none.
	int ctl() IPCM_REQUIRES(mu_)
	{
		if (fd_ == -2) {
			fd_ = -1;
			if (reserved < 0)
				return fd_;
			int type = 0;
			socklen_t len = sizeof type;
			struct stat st;
			if (fstat(reserved, &st) != 0)
				lost("it is closed");
			else if (getsockopt(reserved, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
			         type != SOCK_SEQPACKET)
				lost("it is no longer the runner's socket");
			else {
				fd_ = reserved;
				ino_ = st.st_ino;
				if (!hello()) {
					fd_ = -1;
					lost("the runner does not answer");
				}
			}
		}
		return fd_;
	}

	// The runner was asked for (IPCM_SIM_FD), whether or not it can be
	// reached.
	bool active() const { return reserved >= 0; }

	int open(int node, int flags, uint32_t *handle) override
	{
		Request q{};
		q.op = op_open;
		q.a = uint32_t(node);
		q.b = uint32_t(flags);
		Reply r;
		int fd = -1;
		{
			// The number may have been taken over by a descriptor of the
			// program's (closed behind the interposer's back).
			ipcm_sync::Lock l(mu_);
			struct stat st;
			if (ctl() >= 0 && (fstat(fd_, &st) != 0 || st.st_ino != ino_)) {
				fd_ = -1;
				lost("it was closed and its number reused");
			}
		}
		if (!call(q, r, &fd, (flags & O_CLOEXEC) ? MSG_CMSG_CLOEXEC : 0))
			return -EIO;
		if (r.result < 0) {
			if (fd >= 0)
				::close(fd);
			return -(r.err ? r.err : EIO);
		}
		if (fd < 0)
			return -EIO;
		*handle = r.handle;
		return fd;
	}

	void close(uint32_t handle) override
	{
		Request q{};
		q.op = op_close;
		q.handle = handle;
		Reply r;
		call(q, r, nullptr, 0);
	}

	int identify(uint64_t ino, uint32_t *handle) override
	{
		Request q{};
		q.op = op_identify;
		q.len = ino;
		Reply r;
		if (!call(q, r, nullptr, 0) || r.result < 0)
			return -1;
		*handle = r.handle;
		return int(r.result);
	}

	int ioctl(uint32_t handle, int node, uint32_t code, uint32_t arg, void *buf, uint32_t size,
	          int *err) override
	{
		if (node == int(Node::core) &&
		    (code == IPCM_IOC_GET_BUFF || code == IPCM_IOC_RELEASE_BUFF))
			return answers_.pool_request(handle, code, arg, err);
		if (node == int(Node::core) && answers_.cache_here(handle, code, buf, size))
			return 0;
		return ask(handle, code, arg, buf, size, err, 0, 0);
	}

	// A request asked of the simulator; flags: request_*, for the
	// thread `tag`.
	int ask(uint32_t handle, uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err,
	        uint32_t flags, uint32_t tag)
	{
		Request q{};
		q.op = op_ioctl;
		q.handle = handle;
		q.a = code;
		q.b = arg;
		q.flags = flags;
		q.len = tag;
		if (size > data_max) {
			*err = EINVAL;
			return -1;
		}
		// A null argument travels as size 0: the engine then refuses it.
		if (buf) {
			q.size = size;
			std::memcpy(q.data, buf, size);
		}
		Reply r;
		if (!call(q, r, nullptr, 0)) {
			*err = EIO;
			return -1;
		}
		if (buf && r.size == size)
			std::memcpy(buf, r.data, size);
		if (r.result < 0)
			*err = r.err;
		return int(r.result);
	}

	ssize_t write(uint32_t handle, int node, const void *buf, size_t len, int *err) override
	{
		Request q{};
		q.handle = handle;
		q.len = len;
		if (buf && len == 8 && carries_descriptors(Node(node)) &&
		    !(planned(node) & planned_write)) {
			// Accepted, as the simulator would answer: sent with no reply,
			// after the pool's answers given here before it (the buffer
			// it carries taken, flushed), in the same packet.
			q.op = op_post;
			std::memcpy(q.data, buf, 8);
			// A received buffer sent on is the receiver's to give back.
			const bool sent =
			    answers_.with_answers(q.data, [&](const Answered *a, uint32_t n) {
				    q.size = 8 + encode(a, n, q.data + 8);
				    return post(q);
			    });
			if (!sent) {
				*err = EIO;
				return -1;
			}
			return accepted_write_result(Node(node));
		}
		q.op = op_write;
		if (buf && len >= 8)
			answers_.not_received(static_cast<const uint8_t *>(buf));
		if (buf) {
			q.size = uint32_t(len < data_max ? len : data_max);
			std::memcpy(q.data, buf, q.size);
		} else {
			q.b = 1;
		}
		Reply r;
		if (!call(q, r, nullptr, 0)) {
			*err = EIO;
			return -1;
		}
		if (r.result < 0)
			*err = r.err;
		return ssize_t(r.result);
	}

	void taken(uint32_t handle, uint64_t at_ns, bool dropped) override
	{
		if (!shared_)
			return;
		const uint32_t slot = handle % read_slots;
		const uint32_t k = shared_->taken[slot].fetch_add(1, std::memory_order_acq_rel);
		shared_->taken_at[slot][k % read_ring].store(
		    (at_ns & ~uint64_t(1)) | (dropped ? 1 : 0), std::memory_order_release);
	}

	bool wakes_possible(int node) override { return planned(node) & planned_wait; }

	int wait_fault(uint32_t handle, int node) override
	{
		if (!(planned(node) & planned_wait))
			return 0;
		Request q{};
		q.op = op_wait_fault;
		q.handle = handle;
		Reply r;
		if (!call(q, r, nullptr, 0))
			return 0;
		return int(r.result);
	}

	// Around fork: the child gets a control socket of its own, under the
	// same descriptor number, so that parent and child never share one.
	void before_fork() IPCM_ACQUIRE(mu_) IPCM_NO_THREAD_SAFETY_ANALYSIS
	{
		answers_.before_fork();
		mu_.lock();
		child_fd_ = -1;
		if (ctl() < 0)
			return;
		Request q{};
		q.op = op_connect;
		Reply r;
		int fd = -1;
		if (exchange(q, r, &fd, MSG_CMSG_CLOEXEC) && r.result == 0)
			child_fd_ = fd;
		else if (fd >= 0)
			::close(fd);
	}
	void after_fork_parent() IPCM_RELEASE(mu_) IPCM_NO_THREAD_SAFETY_ANALYSIS
	{
		if (child_fd_ >= 0)
			::close(child_fd_);
		child_fd_ = -1;
		mu_.unlock();
		answers_.after_fork_parent();
	}
	void after_fork_child() IPCM_RELEASE(mu_) IPCM_NO_THREAD_SAFETY_ANALYSIS
	{
		if (child_fd_ >= 0) {
			// Past the interposer's own dup2, which guards the number;
			// left inheritable.
			syscall(SYS_dup3, child_fd_, fd_, 0);
			::close(child_fd_);
			struct stat st;
			if (fstat(fd_, &st) == 0)
				ino_ = st.st_ino;
		}
		child_fd_ = -1;
		mu_.unlock();
		answers_.after_fork_child();
	}

	void descriptor_read(const void *bytes, int node) override
	{
		answers_.descriptor_read(static_cast<const uint8_t *>(bytes),
		                         node == int(Node::anon));
	}
	bool reports_pending() override { return answers_.reports_pending(); }
	void report_now() override { answers_.report_now(); }

private:
	// Answers::Link.
	bool send(const Answered *a, uint32_t n, bool wait) override
	{
		Request q{};
		q.size = encode(a, n, q.data);
		if (!wait) {
			q.op = op_pool_post;
			return post(q);
		}
		// Acknowledged: whoever looks at the accounts after this (through
		// another connection) sees them.
		q.op = op_pool_sync;
		Reply r;
		ipcm_sync::Lock l(mu_);
		return ctl() >= 0 && exchange(q, r, nullptr, 0);
	}
	int take(uint32_t handle, uint32_t size, uint32_t want, uint32_t ending, uint32_t tag,
	         uint32_t *runs, uint32_t *count, int *err) override
	{
		Request q{};
		q.op = op_take;
		q.handle = handle;
		q.a = size;
		q.b = want;
		q.len = tag;
		q.flags = ending ? request_end_lease : 0;
		Reply r;
		if (!call(q, r, nullptr, 0)) {
			*err = EIO;
			return -1;
		}
		if (r.result < 0) {
			*err = r.err;
			return int(r.result);
		}
		*count = std::min(r.size / 8, lease_runs);
		for (uint32_t i = 0; i < 2 * *count; i++)
			runs[i] = le32(r.data + 4 * i);
		return int(r.result);
	}
	int ask(uint32_t handle, uint32_t code, uint32_t arg, uint32_t ending, int *err) override
	{
		return ask(handle, code, arg, nullptr, 0, err, ending ? request_end_lease : 0,
		           ending);
	}
	bool requests_planned() override { return planned(int(Node::core)) & planned_request; }

	// n answers at a as the wire carries them, at e: their bytes.
	static uint32_t encode(const Answered *a, uint32_t n, uint8_t *e)
	{
		for (uint32_t i = 0; i < n; i++, e += report_bytes) {
			put_le32(e, a[i].handle);
			put_le32(e + 4, a[i].code);
			put_le32(e + 8, a[i].w0);
			put_le32(e + 12, a[i].w1);
		}
		return n * report_bytes;
	}

	// A request with no reply (op_post, op_pool_post: the data's first
	// q.size bytes count). False when the runner is gone.
	bool post(const Request &q)
	{
		ssize_t n;
		do
			n = ::send(fd_, &q, offsetof(Request, data) + q.size, MSG_NOSIGNAL);
		while (n < 0 && errno == EINTR);
		if (n < 0) {
			lost(std::strerror(errno));
			return false;
		}
		return true;
	}

	// The planned bits of the shared page for node (all of them without
	// the page: then every call asks).
	uint32_t planned(int node) const
	{
		return shared_ ? shared_->planned[node].load(std::memory_order_acquire)
		               : ~uint32_t(0);
	}

	// Says once, on standard error, why the device calls fail.
	void lost(const char *why)
	{
		if (told_.exchange(true))
			return;
		std::fprintf(stderr,
		             "ipcm_sim: the program's connection to the runner (descriptor %d, %s) "
		             "is gone: %s; its device calls fail with EIO\n",
		             reserved, env_fd, why);
		std::fflush(stderr);
	}

	// Maps the shared page of the hello reply. False when the runner did
	// not answer.
	bool hello() IPCM_REQUIRES(mu_)
	{
		Request q{};
		q.op = op_hello;
		q.a = version;
		Reply r;
		int fd = -1;
		if (!exchange(q, r, &fd, MSG_CMSG_CLOEXEC))
			return false;
		if (fd < 0)
			return true;
		void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		::close(fd);
		if (p != MAP_FAILED)
			shared_ = static_cast<Shared *>(p);
		// The pool's layout: without it every pool request is asked.
		if (r.size >= 12 && le32(r.data) && !(le32(r.data) & (le32(r.data) - 1))) {
			const uint32_t unit = le32(r.data), limit = le32(r.data + 4);
			const size_t bytes =
			    (size_t(limit / unit) + 1) * sizeof(std::atomic<uint32_t>);
			void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
			               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (m != MAP_FAILED)
				answers_.set_layout(unit, limit, le32(r.data + 8),
				                    static_cast<std::atomic<uint32_t> *>(m));
		}
		return true;
	}

	bool call(const Request &q, Reply &r, int *fd, int flags) IPCM_EXCLUDES(mu_)
	{
		answers_.flush_all();
		ipcm_sync::Lock l(mu_);
		if (ctl() < 0)
			return false;
		if (exchange(q, r, fd, flags))
			return true;
		lost(errno ? std::strerror(errno) : "the runner hung up");
		return false;
	}

	// One request and its reply.
	bool exchange(const Request &q, Reply &r, int *fd, int flags) IPCM_REQUIRES(mu_)
	{
		ssize_t n;
		errno = 0;
		do
			n = ::send(fd_, &q, sizeof q, MSG_NOSIGNAL);
		while (n < 0 && errno == EINTR);
		if (n != ssize_t(sizeof q))
			return false;
		iovec iov{&r, sizeof r};
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		alignas(cmsghdr) char c[CMSG_SPACE(sizeof(int))];
		m.msg_control = c;
		m.msg_controllen = sizeof c;
		do
			n = recvmsg(fd_, &m, flags);
		while (n < 0 && errno == EINTR);
		if (n == 0)
			errno = 0;
		for (cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
			if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
				int got;
				std::memcpy(&got, CMSG_DATA(h), sizeof got);
				if (fd)
					*fd = got;
				else
					::close(got);
			}
		}
		return n == ssize_t(sizeof r);
	}

	ipcm_sync::Mutex mu_;
	// Set under mu_ by the first call, which every handle comes after: the
	// calls on a handle read it without mu_.
	int fd_ = -2; // -2: not looked up yet
	ino_t ino_ = 0;
	std::atomic<bool> told_{false}; // said once, from any thread
	Shared *shared_ = nullptr;
	int child_fd_ IPCM_GUARDED_BY(mu_) = -1;
};

constinit Remote remote;

// The fork handlers hold the lock across fork(): taken in prepare, given
// back in parent or child, a pairing the analysis cannot follow.
void prepare() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	remote.before_fork();
}
void parent() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	remote.after_fork_parent();
}
void child() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	remote.after_fork_child();
}

// What the process answered itself and has not reported yet, at its exit.
__attribute__((destructor)) void report_at_exit()
{
	if (remote.active())
		remote.answers_.flush_all();
}

// Before the interposer looks for the descriptors an exec left it.
__attribute__((constructor(200))) void install_fork_handlers()
{
	reserved = named_fd();
	pthread_atfork(prepare, parent, child);
}

} // namespace

Backend *backend()
{
	return remote.active() ? &remote : nullptr;
}

Answers &answers()
{
	return remote.answers_;
}

int reserved_fd()
{
	return reserved;
}

} // namespace ipcmsim
