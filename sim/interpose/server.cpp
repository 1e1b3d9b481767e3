// SPDX-License-Identifier: MIT
//
// The simulator's side of the control socket: one thread per connection,
// each request answered from the engine.
#include "interpose/server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/util.hpp"
#include "interpose/wire.hpp"
#include "ipcm_driver.h"
#include "thread_annotations.hpp"

namespace ipcmsim
{

namespace
{

using wire::Reply;
using wire::Request;
using namespace wire;

// A thread's scheduling attributes as sched_setattr(2) takes them (the
// first version of the structure, which every kernel with the call reads).
struct SchedAttr {
	uint32_t size, policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
};

// What the program sends one way is read in batches: woken for a packet,
// the serving thread does not take the CPU from the program at its send
// (the kernel's batch class), so that a program sending many on the same
// CPU has them read many at a time. And it asks for a long time slice,
// which a kernel with custom slices (EEVDF) keeps it running for: a program
// thread that its answer wakes then waits until it is done and waiting
// again, instead of taking the CPU from it between the two (a switch each
// way more for every answer). Its nice value stays as it was.
void serve_in_batches()
{
	errno = 0;
	const int nice = getpriority(PRIO_PROCESS, id_t(gettid()));
	SchedAttr a{};
	a.size = sizeof a;
	a.policy = SCHED_BATCH;
	a.nice = errno ? 0 : nice;
	a.runtime = 10'000'000; // ns
	if (syscall(SYS_sched_setattr, 0, &a, 0) != 0) {
		const sched_param batch{};
		sched_setscheduler(0, SCHED_BATCH, &batch);
	}
}

int send_reply(int fd, const Reply &r, int pass_fd)
{
	iovec iov{const_cast<Reply *>(&r), sizeof r};
	msghdr m{};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
	if (pass_fd >= 0) {
		std::memset(ctl, 0, sizeof ctl);
		m.msg_control = ctl;
		m.msg_controllen = sizeof ctl;
		cmsghdr *c = CMSG_FIRSTHDR(&m);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
	}
	ssize_t n;
	do
		n = sendmsg(fd, &m, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	return n == ssize_t(sizeof r) ? 0 : -1;
}

class Server
{
public:
	explicit Server(Engine &e) : engine_(e)
	{
		shared_fd_ = memfd_create("ipcm_sim_shared", MFD_CLOEXEC);
		if (shared_fd_ >= 0 && ftruncate(shared_fd_, sizeof(Shared)) == 0) {
			void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED,
			               shared_fd_, 0);
			if (p != MAP_FAILED)
				shared_ = new (p) Shared{};
		}
		if (!shared_)
			return;
		for (const NodeInfo &n : node_table)
			for (Fault k :
			     {Fault::write, Fault::wait, Fault::request, Fault::bad_position})
				if (engine_.planned(k, n.node))
					mark(k, n.node);
		engine_.set_plan_observer([this](Fault k, Node n) { mark(k, n); });
		// A look at the engine (the control socket's, the report's) first
		// takes what the program read while it asked nothing.
		engine_.set_catch_up([this] { sync(); });
	}
	~Server()
	{
		engine_.set_catch_up(nullptr);
		engine_.set_plan_observer(nullptr);
		if (shared_)
			munmap(shared_, sizeof(Shared));
		if (shared_fd_ >= 0)
			::close(shared_fd_);
	}

	// One packet of the connection (n bytes of q): false when the
	// connection is over.
	bool serve(int fd, Request &q, ssize_t n, uint32_t lessee)
	{
		if (n <= 0)
			return false;
		sync();
		Reply r{};
		int pass = -1;
		// One way: a descriptor written (its first 8 bytes), after the
		// pool's answers the interposer gave before it (the rest), or those
		// answers alone.
		if ((q.op == op_post || q.op == op_pool_post) &&
		    size_t(n) >= offsetof(Request, data) + q.size && q.size <= data_max) {
			const uint32_t skip = q.op == op_post ? 8 : 0;
			if (q.size < skip)
				return true;
			if (q.op == op_post)
				post(q, lessee);
			else
				pool_post(q.data, q.size / report_bytes, lessee);
			return true;
		}
		if (size_t(n) < offsetof(Request, data) || q.size > data_max) {
			r.result = -1;
			r.err = EINVAL;
		} else {
			answer(q, r, &pass, lessee);
		}
		int sent = send_reply(fd, r, pass);
		if (pass >= 0)
			::close(pass);
		return sent == 0;
	}

	void run(int fd)
	{
		// The connection's lease: what its interposer holds of it unused
		// goes back to the pool when the connection ends, however the
		// process ended (all it posted before is read first).
		const uint32_t lessee = engine_.new_lessee();
		serve_in_batches();
		// And taken many to a call: up to `burst` packets waiting.
		constexpr unsigned burst = 16;
		Request qs[burst];
		iovec iov[burst];
		mmsghdr hs[burst];
		for (bool open = true; open;) {
			for (unsigned i = 0; i < burst; i++) {
				iov[i] = {&qs[i], sizeof(Request)};
				hs[i] = mmsghdr{};
				hs[i].msg_hdr.msg_iov = &iov[i];
				hs[i].msg_hdr.msg_iovlen = 1;
			}
			const int got = recvmmsg(fd, hs, burst, MSG_WAITFORONE, nullptr);
			if (got < 0 && errno == EINTR)
				continue;
			open = got > 0;
			for (int i = 0; open && i < got; i++)
				open = serve(fd, qs[i], hs[i].msg_len, lessee);
		}
		sync(); // what the program read last
		engine_.end_lease(lessee);
		::close(fd);
	}

	void join()
	{
		for (;;) {
			std::vector<std::jthread> t;
			{
				ipcm_sync::Lock l(mu_);
				t.swap(threads_);
			}
			if (t.empty())
				return;
			for (auto &th : t)
				th.join();
		}
	}

private:
	void mark(Fault k, Node n)
	{
		const uint32_t bit = k == Fault::write  ? planned_write
		                     : k == Fault::wait ? planned_wait
		                                        : planned_request;
		shared_->planned[int(n)].fetch_or(bit, std::memory_order_release);
	}

	// What the program read since the last look: before every request it
	// makes, so that the engine sees it in the program's order.
	void sync()
	{
		if (!shared_)
			return;
		ipcm_sync::Lock l(mu_);
		for (auto &[handle, seen] : seen_) {
			const uint32_t slot = handle % read_slots;
			const uint32_t now = shared_->taken[slot].load(std::memory_order_acquire);
			// Each packet's stamp, a ring's worth at a time; one that a
			// later packet overwrote is not known (0).
			uint64_t stamps[read_ring];
			for (uint32_t i = 0, n = now - seen; i < n;) {
				const uint32_t m = std::min(read_ring, n - i);
				for (uint32_t j = 0; j < m; j++) {
					const uint32_t k = seen + i + j;
					stamps[j] =
					    n - (i + j) > read_ring
					        ? 0
					        : shared_->taken_at[slot][k % read_ring].exchange(
					              0, std::memory_order_acq_rel);
				}
				// Past what the engine sent: the count was written
				// over, not read.
				if (engine_.taken(handle, m, stamps) < m)
					break;
				i += m;
			}
			seen = now;
		}
	}

	// A write the interposer has answered already: taken as it comes,
	// after the pool's answers it carries.
	void post(const Request &q, uint32_t lessee)
	{
		uint8_t buf[8];
		std::memcpy(buf, q.data, sizeof buf);
		Engine::Answered a[data_max / report_bytes];
		const uint32_t n = decode(q.data + 8, (q.size - 8) / report_bytes, a);
		engine_.post(q.handle, buf, lessee, a, n);
	}

	// n pool answers at e (handle, the request's code, two words each).
	static uint32_t decode(const uint8_t *e, uint32_t n, Engine::Answered *a)
	{
		n = std::min<uint32_t>(n, data_max / report_bytes);
		for (uint32_t i = 0; i < n; i++, e += report_bytes)
			a[i] = {le32(e), le32(e + 4), le32(e + 8), le32(e + 12)};
		return n;
	}

	// Pool requests the interposer answered itself, as the engine would
	// have, n of them at e (handle, the request's code, two words each):
	// taken to the accounts, which check them.
	void pool_post(const uint8_t *e, uint32_t n, uint32_t lessee)
	{
		Engine::Answered a[data_max / report_bytes];
		if ((n = decode(e, n, a)) > 0)
			engine_.answered(lessee, a, n);
	}

	// One request answered by its operation's piece; `pass` is a descriptor
	// to send with the reply, or -1. A pool request that asks for it ends
	// the asking thread's lease first (see request_end_lease).
	void answer(const Request &q, Reply &r, int *pass, uint32_t lessee)
	{
		if (q.flags & request_end_lease)
			engine_.end_lease(lessee, uint32_t(q.len));
		switch (q.op) {
		case op_hello:
			// A new image (after exec) on this connection: whatever the
			// one before held of its lease is gone with it.
			engine_.end_lease(lessee);
			return hello(r, pass);
		case op_open:
			return open_node(q, r, pass);
		case op_close:
			return close_node(q, r);
		case op_ioctl:
			return ioctl_node(q, r);
		case op_write:
			return write_node(q, r);
		case op_wait_fault:
			r.result = engine_.wait_fault(q.handle);
			return;
		case op_identify:
			r.result = engine_.identify(q.len, &r.handle);
			return;
		case op_pool_sync:
			pool_post(q.data, q.size / report_bytes, lessee);
			r.result = 0;
			return;
		case op_take:
			return take(q, r, lessee);
		case op_connect:
			return connect_child(r, pass);
		}
		refuse(r, ENOSYS);
	}

	static void refuse(Reply &r, int err)
	{
		r.result = -1;
		r.err = err;
	}

	// The wire's version, the pool's layout (what the interposer answers
	// cache requests and gives back received buffers by), and the page of
	// what the program has read.
	void hello(Reply &r, int *pass)
	{
		r.result = version;
		put_le32(r.data, engine_.pool_unit());
		put_le32(r.data + 4, engine_.pool_limit());
		put_le32(r.data + 8, pool_tail);
		r.size = 12;
		if (shared_)
			*pass = fcntl(shared_fd_, F_DUPFD_CLOEXEC, 0);
	}

	// A node opened in the engine: its handle, and the descriptor the
	// program maps or polls.
	void open_node(const Request &q, Reply &r, int *pass)
	{
		if (q.a >= uint32_t(node_count))
			return refuse(r, ENOENT);
		int fd = -1;
		int h = engine_.open_node(Node(q.a), int(q.b), &fd);
		if (h < 0)
			return refuse(r, -h);
		r.handle = uint32_t(h);
		r.result = 0;
		*pass = fd;
		if (q.a != uint32_t(Node::mem)) {
			ipcm_sync::Lock l(mu_);
			seen_[r.handle] =
			    shared_ ? shared_->taken[r.handle % read_slots].load() : 0;
		}
	}

	void close_node(const Request &q, Reply &r)
	{
		// Another process may still hold the open file (a forked child's
		// close leaves the parent's descriptor open).
		if (engine_.close_node(q.handle)) {
			ipcm_sync::Lock l(mu_);
			seen_.erase(q.handle);
		}
		r.result = 0;
	}

	void ioctl_node(const Request &q, Reply &r)
	{
		std::memcpy(r.data, q.data, q.size);
		int err = 0;
		r.result =
		    engine_.ioctl(q.handle, q.a, q.b, q.size ? r.data : nullptr, q.size, &err);
		r.err = err;
		r.size = q.size;
	}

	void write_node(const Request &q, Reply &r)
	{
		// The engine looks at the first bytes only; the length is the
		// caller's. b = 1: the caller passed no buffer.
		int err = 0;
		uint8_t buf[data_max] = {};
		std::memcpy(buf, q.data, q.size);
		r.result = engine_.write(q.handle, q.b ? nullptr : buf, size_t(q.len), &err);
		r.err = err;
	}

	// A buffer taken, with a lease of more for the asking thread.
	void take(const Request &q, Reply &r, uint32_t lessee)
	{
		uint32_t runs[2 * lease_runs], n = 0;
		int err = 0;
		r.result = engine_.take(q.handle, lessee, uint32_t(q.len), q.a,
		                        std::min(q.b, lease_max), runs, lease_runs, &n, &err);
		r.err = err;
		for (uint32_t i = 0; i < 2 * n; i++)
			put_le32(r.data + 4 * i, runs[i]);
		r.size = 8 * n;
	}

	// A control socket of its own for a forked child, served by a thread
	// of its own.
	void connect_child(Reply &r, int *pass)
	{
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
			return refuse(r, errno);
		*pass = sv[0];
		r.result = 0;
		ipcm_sync::Lock l(mu_);
		threads_.emplace_back([this, fd = sv[1]] { run(fd); });
	}

	Engine &engine_;
	ipcm_sync::Mutex mu_;
	// Open handles: their count of packets taken.
	std::map<uint32_t, uint32_t> seen_ IPCM_GUARDED_BY(mu_);
	int shared_fd_ = -1;
	Shared *shared_ = nullptr;
	// The forked children's connections, each served until its peer hangs
	// up (they are not stopped: they end with the child).
	std::vector<std::jthread> threads_ IPCM_GUARDED_BY(mu_);
};

} // namespace

int serve(Engine &engine, int ctl_fd)
{
	if (fcntl(ctl_fd, F_GETFD) < 0)
		return -errno;
	Server s(engine);
	s.run(ctl_fd);
	s.join();
	return 0;
}

} // namespace ipcmsim
