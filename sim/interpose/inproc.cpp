// SPDX-License-Identifier: MIT
//
// The in-process backend of the interposer: the device calls are served by
// the engine of the active Simulator of this process. The pool's requests
// are answered as under the runner (answers.hpp): each thread hands out
// buffers from its lease, and what it answered and the packets it read go
// to the engine with its next write, request or blocking wait: a message
// costs the engine's lock once for its sender and a fraction of once for
// its reader.
// Whatever looks at the engine first takes in every thread's answers.
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sys/mman.h>

#include "engine/engine.hpp"
#include "engine/pool_space.hpp"
#include "interpose/answers.hpp"
#include "interpose/backend.hpp"
#include "ipcm_driver.h"

namespace ipcmsim
{

namespace
{

void prepare();
void parent();
void child();

// The engine of the device call this thread is in, for what the answers
// ask on its behalf (null: in none; they find the engine themselves).
thread_local Engine *serving = nullptr;

// A device call: the active engine, known to this thread's answers for the
// call's length.
class Call
{
public:
	Call() : prev_(serving) { serving = e_ ? &*e_ : nullptr; }
	~Call() { serving = prev_; }
	Call(const Call &) = delete;
	Call &operator=(const Call &) = delete;
	explicit operator bool() const { return bool(e_); }
	Engine &operator*() const { return *e_; }
	Engine *operator->() const { return &*e_; }

private:
	ActiveEngine e_;
	Engine *prev_;
};

// fn(engine) on the engine of this thread's device call, or the active one;
// `none` when there is no engine.
template <class Fn, class R> R on_engine(Fn fn, R none)
{
	if (Engine *e = serving)
		return fn(*e);
	ActiveEngine a;
	return a ? fn(*a) : none;
}

class Inproc final : public Backend, private Answers::Link
{
public:
	Answers answers_{*this};

	int open(int node, int flags, uint32_t *handle) override
	{
		ActiveEngine e;
		if (!e)
			return -ENOENT;
		int fd = -1;
		int h = e->open_node(Node(node), flags, &fd);
		if (h < 0)
			return h;
		*handle = uint32_t(h);
		return fd;
	}
	void close(uint32_t handle) override
	{
		ActiveEngine e;
		if (!e)
			return;
		if (bound(*e))
			answers_.flush_all();
		e->close_node(handle);
	}
	int identify(uint64_t, uint32_t *) override
	{
		return -1; // no exec keeps the simulator of this process
	}
	int ioctl(uint32_t handle, int node, uint32_t code, uint32_t arg, void *buf, uint32_t size,
	          int *err) override
	{
		Call e;
		if (!e) {
			*err = EIO;
			return -1;
		}
		bind(*e);
		if (node == int(Node::core) &&
		    (code == IPCM_IOC_GET_BUFF || code == IPCM_IOC_RELEASE_BUFF))
			return answers_.pool_request(handle, code, arg, err);
		if (node == int(Node::core) && answers_.cache_here(handle, code, buf, size))
			return 0;
		answers_.flush_all();
		return e->ioctl(handle, code, arg, buf, size, err);
	}
	ssize_t write(uint32_t handle, int, const void *buf, size_t len, int *err) override
	{
		Call e;
		if (!e) {
			*err = EIO;
			return -1;
		}
		bind(*e);
		if (!buf || len != 8) {
			answers_.flush_all();
			return ssize_t(e->write(handle, buf, len, err));
		}
		const auto *d = static_cast<const uint8_t *>(buf);
		return answers_.with_answers(d, [&](const Answered *a, uint32_t n) {
			return ssize_t(e->write(handle, buf, len, err, lessee(), a, n));
		});
	}
	void taken(uint32_t handle, uint64_t at_ns, bool dropped) override
	{
		const uint64_t stamp = (at_ns & ~uint64_t(1)) | (dropped ? 1 : 0);
		Call e;
		if (!e)
			return;
		bind(*e);
		answers_.keep(handle, answered_read, uint32_t(stamp), uint32_t(stamp >> 32));
	}
	void descriptor_read(const void *bytes, int node) override
	{
		ActiveEngine e;
		if (e && bound(*e))
			answers_.descriptor_read(static_cast<const uint8_t *>(bytes),
			                         node == int(Node::anon));
	}
	bool reports_pending() override { return answers_.reports_pending(); }
	void report_now() override { answers_.report_now(); }
	int wait_fault(uint32_t handle, int) override
	{
		ActiveEngine e;
		return e ? e->wait_fault(handle) : 0;
	}
	bool wakes_possible(int) override
	{
		ActiveEngine e;
		return !e || e->waits_faulted();
	}

	// Around fork, in the child: the leases of the parent's threads, which
	// the child does not have, go back to the child's copy of the pool.
	void after_fork_child() IPCM_NO_THREAD_SAFETY_ANALYSIS
	{
		answers_.after_fork_child();
		ActiveEngine e;
		if (e && bound(*e))
			e->end_lease(lessee(), 0);
	}

private:
	// Answers::Link, to the engine the answers were given by (when it is
	// gone, so are they); what was answered goes before what is asked. A
	// request with no engine fails with EIO (*err is read on failure only).
	bool send(const Answered *a, uint32_t n, bool) override
	{
		return on_engine(
		    [&](Engine &e) {
			    if (bound(e))
				    e.answered(lessee(), a, n);
			    return true;
		    },
		    true);
	}
	int take(uint32_t handle, uint32_t size, uint32_t want, uint32_t ending, uint32_t tag,
	         uint32_t *runs, uint32_t *count, int *err) override
	{
		*err = EIO;
		return on_engine(
		    [&](Engine &e) {
			    answers_.flush_all();
			    if (ending)
				    e.end_lease(lessee(), ending);
			    return e.take(handle, lessee(), tag, size,
			                  std::min(want, wire::lease_max), runs, wire::lease_runs,
			                  count, err);
		    },
		    -1);
	}
	int ask(uint32_t handle, uint32_t code, uint32_t arg, uint32_t ending, int *err) override
	{
		*err = EIO;
		return on_engine(
		    [&](Engine &e) {
			    answers_.flush_all();
			    if (ending)
				    e.end_lease(lessee(), ending);
			    return e.ioctl(handle, code, arg, nullptr, 0, err);
		    },
		    -1);
	}
	bool requests_planned() override
	{
		return on_engine([](Engine &e) { return e.requests_faulted(); }, true);
	}

	bool bound(const Engine &e) const
	{
		return bound_.load(std::memory_order_acquire) == e.id();
	}
	uint32_t lessee() const { return lessee_.load(std::memory_order_relaxed); }

	// The answers given from now on are e's: whatever the threads kept for
	// another engine is dropped (that Simulator is gone, or no longer the
	// newest), and e takes in what they answer before it is looked at.
	void bind(Engine &e) IPCM_EXCLUDES(bind_mu_)
	{
		if (bound(e))
			return;
		ipcm_sync::Lock l(bind_mu_);
		if (bound(e))
			return;
		if (!received_) {
			// Every position a descriptor can carry; untouched pages cost
			// nothing.
			void *m = mmap(nullptr, received_words * sizeof *received_,
			               PROT_READ | PROT_WRITE,
			               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			if (m != MAP_FAILED)
				received_ = static_cast<std::atomic<uint32_t> *>(m);
			// After the Simulators' own handlers, so that the answers
			// go before the engine is held across fork.
			pthread_atfork(prepare, parent, child);
		}
		answers_.forget();
		lessee_.store(e.new_lessee(), std::memory_order_relaxed);
		answers_.set_layout(e.pool_unit(), std::min(e.pool_limit(), received_words - 1),
		                    pool_tail, received_);
		e.set_catch_up([this, id = e.id()] {
			ActiveEngine a;
			if (a && a->id() == id && bound(*a))
				answers_.settle();
		});
		bound_.store(e.id(), std::memory_order_release);
	}

	static constexpr uint32_t received_words = (1u << 20) + 1;
	ipcm_sync::Mutex bind_mu_;
	std::atomic<uint64_t> bound_{0};
	std::atomic<uint32_t> lessee_{0};
	std::atomic<uint32_t> *received_ IPCM_GUARDED_BY(bind_mu_) = nullptr;
};

constinit Inproc inproc;

// The fork handlers hold the lock across fork(): taken in prepare, given
// back in parent or child, a pairing the analysis cannot follow.
void prepare() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	inproc.answers_.before_fork();
}
void parent() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	inproc.answers_.after_fork_parent();
}
void child() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	inproc.after_fork_child();
}

} // namespace

Backend *backend()
{
	return &inproc;
}

Answers &answers()
{
	return inproc.answers_;
}

int reserved_fd()
{
	return -1;
}

} // namespace ipcmsim
