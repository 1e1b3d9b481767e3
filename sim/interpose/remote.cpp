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

// The buffers the simulator leased to one thread with its last answer to
// the thread's take: `count` runs of buffers of `units` units on the core
// node's `handle`, each run a first position and how many follow it;
// handed out in order, up to the `next` buffer of the run `run`.
struct Lease {
	uint32_t units = 0, handle = 0, count = 0, run = 0, next = 0;
	uint32_t runs[2 * lease_runs] = {};
	bool left() const { return run < count; }
	// The next buffer's position (left() first), `bytes` apart in a run.
	uint32_t take(uint32_t bytes)
	{
		const uint32_t pos = runs[2 * run] + next * bytes;
		if (++next == runs[2 * run + 1]) {
			run++;
			next = 0;
		}
		return pos;
	}
};

// As many answers as fit beside a descriptor in a packet.
constexpr uint32_t batch_max = (data_max - 8) / report_bytes;

// What one thread of the program answers itself: its lease, touched by the
// thread alone, and the answers it gave and has not reported (handle, code
// and two words each, as op_pool_post carries them), which any thread may
// send under the lock; `tag` names the thread to the simulator (0: not
// known to it yet). Ended by the thread's end (Remote::thread_ends).
struct Local {
	ipcm_sync::Mutex mu;
	uint8_t batch[batch_max * report_bytes] IPCM_GUARDED_BY(mu) = {};
	uint32_t batched IPCM_GUARDED_BY(mu) = 0;
	Lease lease;
	uint32_t want = 0, want_units = 0; // the lease asked for last, its units
	uint32_t tag = 0;
	Local *next = nullptr; // the interposer's list of threads
	~Local();
};
thread_local Local local;

class Remote final : public Backend
{
public:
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
			return pool_request(handle, code, arg, err);
		if (node == int(Node::core) && cache_here(handle, code, buf, size))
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
			not_received(q.data);
			Local &t = mine();
			ipcm_sync::Lock l(t.mu);
			if (!ready_to_send(t, q.data)) {
				l.unlock();
				flush_all();
				l.lock();
			}
			std::memcpy(q.data + 8, t.batch, t.batched * report_bytes);
			q.size = 8 + t.batched * report_bytes;
			cleared(t);
			if (!post(q)) {
				*err = EIO;
				return -1;
			}
			return accepted_write_result(Node(node));
		}
		q.op = op_write;
		if (buf && len >= 8)
			not_received(static_cast<const uint8_t *>(buf));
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
	void before_fork() IPCM_ACQUIRE(reg_mu_, mu_)
	{
		reg_mu_.lock();
		flush_locked();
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
	void after_fork_parent() IPCM_RELEASE(reg_mu_, mu_)
	{
		if (child_fd_ >= 0)
			::close(child_fd_);
		child_fd_ = -1;
		mu_.unlock();
		reg_mu_.unlock();
	}
	void after_fork_child() IPCM_RELEASE(reg_mu_, mu_) IPCM_NO_THREAD_SAFETY_ANALYSIS
	{
		// The parent's leases and what it received stay the parent's: the
		// child asks for its own. Of the threads only this one is here.
		threads_ = nullptr;
		if (local.tag) {
			local.next = nullptr;
			threads_ = &local;
			local.lease = Lease{};
			local.batched = 0;
		}
		pending_.store(0, std::memory_order_relaxed);
		if (received_)
			madvise(received_, received_bytes(), MADV_DONTNEED);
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
		reg_mu_.unlock();
	}

	// A thread's part at its end: what it answered reported, its lease's
	// rest given back.
	void thread_ends(Local &t) IPCM_EXCLUDES(reg_mu_)
	{
		if (!t.tag)
			return;
		if (t.lease.left()) {
			ipcm_sync::Lock l(t.mu);
			report(t, 0, 0, t.tag, 0);
		}
		report_acknowledged(t);
		ipcm_sync::Lock r(reg_mu_);
		for (Local **p = &threads_; *p; p = &(*p)->next)
			if (*p == &t) {
				*p = t.next;
				break;
			}
		t.tag = 0;
	}

	// A descriptor the program read on `node`: a buffer message's buffer
	// is the program's to give back, which this process may then answer
	// itself.
	void descriptor_read(const void *bytes, int node) override
	{
		uint32_t u;
		if (received_slot(static_cast<const uint8_t *>(bytes), &u))
			received_[u].store(mine().tag << 1 | (node == int(Node::anon) ? 1 : 0),
			                   std::memory_order_relaxed);
	}

private:
	// How a buffer this process holds came (received_, by unit): read by
	// the thread `tag` (value >> 1; 0: none), on the anonymous node (bit
	// 0). One that thread gives back there is the library's receive
	// thread's, which goes back to its wait next, where what it answered
	// is reported and acknowledged: its release rides on the next packet.
	// Any other is given back through the simulator, which the program may
	// ask about its accounts next (over the runner's control socket, say).
	bool received_slot(const uint8_t *d, uint32_t *u) const
	{
		if (!received_ || (d[1] & 0x80) != 0)
			return false;
		const uint32_t pos = le32(d + 4) & 0xfffffu;
		if (pos % unit_ || pos >= limit_)
			return false;
		*u = pos / unit_;
		return true;
	}
	void not_received(const uint8_t *d)
	{
		uint32_t u;
		if (received_slot(d, &u))
			received_[u].store(0, std::memory_order_relaxed);
	}
	size_t received_bytes() const { return (size_t(limit_ / unit_) + 1) * sizeof *received_; }
	// How pos was received (0: not, or given back); not from now.
	uint32_t take_received(uint32_t pos)
	{
		if (!received_ || pos % unit_ || pos >= limit_)
			return 0;
		return received_[pos / unit_].exchange(0, std::memory_order_relaxed);
	}

	// This thread's part, known to the interposer from its first use.
	Local &mine() IPCM_EXCLUDES(reg_mu_)
	{
		if (!local.tag) {
			ipcm_sync::Lock r(reg_mu_);
			local.tag = ++tags_ ? tags_ : ++tags_;
			local.next = threads_;
			threads_ = &local;
		}
		return local;
	}

	// A pool request on the core node that this thread answered itself,
	// kept to be reported one way with its next packet to the simulator
	// (see send_batch); false when the runner is gone.
	bool report(Local &t, uint32_t handle, uint32_t code, uint32_t w0, uint32_t w1)
	    IPCM_REQUIRES(t.mu)
	{
		if (code == IPCM_IOC_RELEASE_BUFF && t.batched) {
			// Two buffers given back in a row on one handle: one answer.
			uint8_t *last = t.batch + (t.batched - 1) * report_bytes;
			if (le32(last) == handle && le32(last + 4) == code &&
			    le32(last + 12) == 0) {
				put_le32(last + 12, w0 + 1);
				return true;
			}
		}
		if (t.batched == batch_max && !send_batch(t))
			return false;
		uint8_t *e = t.batch + t.batched * report_bytes;
		put_le32(e, handle);
		put_le32(e + 4, code);
		put_le32(e + 8, w0);
		put_le32(e + 12, w1);
		t.batched++;
		pending_.fetch_add(1, std::memory_order_relaxed);
		return true;
	}
	void cleared(Local &t) IPCM_REQUIRES(t.mu)
	{
		pending_.fetch_sub(t.batched, std::memory_order_relaxed);
		t.batched = 0;
	}
	bool send_batch(Local &t) IPCM_REQUIRES(t.mu)
	{
		if (!t.batched)
			return true;
		Request q{};
		q.op = op_pool_post;
		q.size = t.batched * report_bytes;
		std::memcpy(q.data, t.batch, q.size);
		cleared(t);
		return post(q);
	}

	// Whether the descriptor d may go with this thread's answers alone:
	// a parameter message, a buffer message whose range this thread
	// flushed in the answers it keeps, or nothing kept by another thread
	// that it might follow (a buffer another thread took or flushed).
	bool ready_to_send(Local &t, const uint8_t *d) IPCM_REQUIRES(t.mu)
	{
		if ((d[1] & 0x80) || pending_.load(std::memory_order_relaxed) == t.batched)
			return true;
		const uint32_t w = le32(d + 4), pos = w & 0xfffffu, len = w >> 20;
		for (uint32_t i = 0; i < t.batched; i++) {
			const uint8_t *e = t.batch + i * report_bytes;
			if (le32(e + 4) == IPCM_IOC_FLUSH && le32(e + 8) <= pos &&
			    uint64_t(le32(e + 8)) + le32(e + 12) >= uint64_t(pos) + len)
				return true;
		}
		return false;
	}

	bool flush_locked() IPCM_REQUIRES(reg_mu_)
	{
		bool ok = true;
		for (Local *t = threads_; t; t = t->next) {
			ipcm_sync::Lock l(t->mu);
			ok = send_batch(*t) && ok;
		}
		return ok;
	}

public:
	// Every thread's answers kept, sent: before every request to the
	// simulator (which then sees them in the program's order), and at the
	// process's exit. False when the runner is gone.
	bool flush_all() IPCM_EXCLUDES(reg_mu_)
	{
		if (!pending_.load(std::memory_order_relaxed))
			return true;
		ipcm_sync::Lock r(reg_mu_);
		return flush_locked();
	}
	// Before a wait that would block: this thread's answers kept.
	bool reports_pending() override
	{
		return local.tag && pending_.load(std::memory_order_relaxed) != 0;
	}
	// (Before a wait: a thread racing this one to the accounts would race
	// it to the release too; a post is enough.)
	void report_now() override
	{
		ipcm_sync::Lock l(local.mu);
		send_batch(local);
	}
	// The thread's answers kept, sent and acknowledged: whoever looks at
	// the accounts after this (through another connection) sees them.
	bool report_acknowledged(Local &t) IPCM_EXCLUDES(t.mu)
	{
		Request q{};
		q.op = op_pool_sync;
		{
			ipcm_sync::Lock l(t.mu);
			if (!t.batched)
				return true;
			q.size = t.batched * report_bytes;
			std::memcpy(q.data, t.batch, q.size);
			cleared(t);
		}
		Reply r;
		return call(q, r, nullptr, 0);
	}

private:
	// A take or a give-back of a buffer.
	int pool_request(uint32_t handle, uint32_t code, uint32_t arg, int *err)
	{
		const bool ask_all = planned(int(Node::core)) & planned_request;
		Local &t = mine();
		const uint32_t got =
		    code == IPCM_IOC_RELEASE_BUFF && !ask_all ? take_received(arg) : 0;
		if (got == (t.tag << 1 | 1)) {
			ipcm_sync::Lock l(t.mu);
			if (!report(t, handle, code, arg, 0)) {
				*err = EIO;
				return -1;
			}
			return 0;
		}
		const uint64_t units = unit_ ? (uint64_t(arg ? arg : 1) + unit_ - 1) / unit_ : 0;
		Lease &lease = t.lease;
		if (code == IPCM_IOC_GET_BUFF && !ask_all && lease.left() && lease.units == units &&
		    lease.handle == handle) {
			const uint32_t pos = lease.take(uint32_t(units) * unit_);
			ipcm_sync::Lock l(t.mu);
			if (!report(t, handle, code, pos, arg)) {
				*err = EIO;
				return -1;
			}
			return int(pos);
		}
		// Asked: the lease ends, here first and then at the simulator's.
		lease = Lease{};
		if (code != IPCM_IOC_GET_BUFF || ask_all || !unit_)
			return ask(handle, code, arg, nullptr, 0, err, request_end_lease, t.tag);
		Request q{};
		q.op = op_take;
		q.handle = handle;
		q.a = arg;
		q.len = t.tag;
		// Each take asked in a row of the same size leases twice as many
		// as the one before: a program that takes one buffer now and then
		// gets each at the lowest place, one that takes many asks seldom.
		t.want = units == t.want_units ? std::min(lease_max, t.want * 2 + 1) : 0;
		t.want_units = uint32_t(units);
		q.b = t.want;
		q.flags = request_end_lease;
		Reply r;
		if (!call(q, r, nullptr, 0)) {
			*err = EIO;
			return -1;
		}
		if (r.result < 0) {
			*err = r.err;
			return int(r.result);
		}
		const uint32_t n = std::min(r.size / 8, lease_runs);
		for (uint32_t i = 0; i < n; i++) {
			lease.runs[2 * i] = le32(r.data + 8 * i);
			lease.runs[2 * i + 1] = le32(r.data + 8 * i + 4);
			if (!lease.runs[2 * i + 1])
				return int(r.result); // not a lease the simulator gives
		}
		lease.count = n;
		lease.units = uint32_t(units);
		lease.handle = handle;
		return int(r.result);
	}

	// A cache request inside the pool, answered here (0) and reported;
	// false when the simulator has to answer it.
	bool cache_here(uint32_t handle, uint32_t code, const void *buf, uint32_t size)
	{
		if ((code != IPCM_IOC_FLUSH && code != IPCM_IOC_INVALIDATE) || !buf || size < 8 ||
		    !unit_ || (planned(int(Node::core)) & planned_request))
			return false;
		const auto *p = static_cast<const uint8_t *>(buf);
		const uint32_t pos = le32(p), len = le32(p + 4);
		if (uint64_t(pos) + len > uint64_t(limit_) + tail_)
			return false;
		Local &t = mine();
		ipcm_sync::Lock l(t.mu);
		return report(t, handle, code, pos, len);
	}

	// A request with no reply (op_post, op_pool_post: the data's first
	// q.size bytes count). False when the runner is gone.
	bool post(const Request &q)
	{
		ssize_t n;
		do
			n = send(fd_, &q, offsetof(Request, data) + q.size, MSG_NOSIGNAL);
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
			unit_ = le32(r.data);
			limit_ = le32(r.data + 4);
			tail_ = le32(r.data + 8);
			void *m = mmap(nullptr, received_bytes(), PROT_READ | PROT_WRITE,
			               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (m != MAP_FAILED)
				received_ = static_cast<std::atomic<uint32_t> *>(m);
			else
				unit_ = 0;
		}
		return true;
	}

	bool call(const Request &q, Reply &r, int *fd, int flags) IPCM_EXCLUDES(reg_mu_, mu_)
	{
		flush_all();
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
			n = send(fd_, &q, sizeof q, MSG_NOSIGNAL);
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
	// The pool's layout, from the hello reply like shared_ (unit_ 0: not
	// known, every pool request asked): its unit, the bytes buffers may
	// cover, the tail a cache request may cover past them.
	uint32_t unit_ = 0, limit_ = 0, tail_ = 0;
	// By unit of the pool: a buffer this process received in a buffer
	// message and has not given back (private memory, set up with unit_).
	std::atomic<uint32_t> *received_ = nullptr;
	int child_fd_ IPCM_GUARDED_BY(mu_) = -1;

	// The threads that answered pool requests here (Local), and the
	// number the last of them got; taken before any thread's own lock and
	// before mu_.
	ipcm_sync::Mutex reg_mu_;
	Local *threads_ IPCM_GUARDED_BY(reg_mu_) = nullptr;
	uint32_t tags_ IPCM_GUARDED_BY(reg_mu_) = 0;
	// Answers kept by every thread, not reported yet.
	std::atomic<uint32_t> pending_{0};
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

Local::~Local()
{
	remote.thread_ends(*this);
}

// What the process answered itself and has not reported yet, at its exit.
__attribute__((destructor)) void report_at_exit()
{
	if (remote.active())
		remote.flush_all();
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

int reserved_fd()
{
	return reserved;
}

} // namespace ipcmsim
