// SPDX-License-Identifier: MIT
//
// The pool requests on the core node that the program's threads answer
// themselves, for either backend of the interposer: each thread hands out
// buffers from a lease the simulator gave it, answers cache requests inside
// the pool, and gives back the buffers it received itself. What a thread
// answered is kept, a batch per thread, and reported to the simulator in
// the program's order: with the thread's next write, before any request
// asked of the simulator, before a wait that blocks, and when the
// simulator is looked at. The simulator's engine alone keeps the accounts
// and checks each answer; how reports and requests reach it is the
// backend's (Answers::Link).
#ifndef IPCM_SIM_INTERPOSE_ANSWERS_HPP
#define IPCM_SIM_INTERPOSE_ANSWERS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/answered.hpp"
#include "interpose/wire.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim
{

// The buffers the simulator leased to one thread with its last answer to
// the thread's take: `count` runs of buffers of `units` units on the core
// node's `handle`, each run a first position and how many follow it;
// handed out in order, up to the `next` buffer of the run `run`.
struct Lease {
	uint32_t units = 0, handle = 0, count = 0, run = 0, next = 0;
	uint32_t runs[2 * wire::lease_runs] = {};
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

// As many answers as fit beside a descriptor in a packet of the wire.
constexpr uint32_t answers_max = (wire::data_max - 8) / wire::report_bytes;

// What one thread of the program answers itself: its lease and the answers
// it gave and has not reported, which any thread may send under the lock;
// `tag` names the thread to the simulator (0: not known to it yet). Ended
// by the end of a thread known to it (Answers::thread_ends); a thread that
// never answers anything has nothing to end, and nothing made or allocated
// for it at its start or end.
struct ThreadAnswers {
	ipcm_sync::Mutex mu;
	Answered batch[answers_max] IPCM_GUARDED_BY(mu) = {};
	uint32_t batched IPCM_GUARDED_BY(mu) = 0;
	Lease lease IPCM_GUARDED_BY(mu);
	// Whether the lease has buffers left, read by the thread without mu.
	std::atomic<bool> leased{false};
	// The lease replaced (by an empty one: ended), `leased` with it.
	void set_lease(const Lease &l) IPCM_REQUIRES(mu)
	{
		lease = l;
		leased.store(l.left(), std::memory_order_relaxed);
	}
	uint32_t want = 0, want_units = 0; // the lease asked for last, its units
	uint32_t tag = 0;
	ThreadAnswers *next = nullptr; // the list of threads
};

class Answers
{
public:
	// How the answers and the requests reach the simulator.
	class Link
	{
	public:
		// Answers sent, ahead of whatever the program asks next; `wait`:
		// and in the accounts when this returns. False when the simulator
		// is gone.
		virtual bool send(const Answered *a, uint32_t n, bool wait) = 0;
		// IPCM_IOC_GET_BUFF of `size` bytes asked of the simulator by the
		// thread `tag`, the lease of the thread `ending` ended first (0:
		// none is left): the result (-1 with *err), and a new lease of up
		// to `want` more buffers, in *count runs (at most
		// wire::lease_runs) into runs.
		virtual int take(uint32_t handle, uint32_t size, uint32_t want, uint32_t ending,
		                 uint32_t tag, uint32_t *runs, uint32_t *count, int *err) = 0;
		// Another pool request asked, the lease of the thread `ending`
		// ended first (0: none is left).
		virtual int ask(uint32_t handle, uint32_t code, uint32_t arg, uint32_t ending,
		                int *err) = 0;
		// Whether a fault may be planned for the core node's requests:
		// then every one is asked.
		virtual bool requests_planned() = 0;

	protected:
		~Link() = default;
	};

	constexpr explicit Answers(Link &link) : link_(link) {}

	// The pool's layout: its unit (a power of two), the bytes buffers may
	// cover, the tail a cache request may cover past them, and a word per
	// unit (limit / unit + 1 of them, zero) where what the process received
	// is kept. unit 0: not known, every pool request is asked. Set before
	// any thread answers, or with every thread's part cleared (forget()).
	void set_layout(uint32_t unit, uint32_t limit, uint32_t tail,
	                std::atomic<uint32_t> *received);

	// IPCM_IOC_GET_BUFF or IPCM_IOC_RELEASE_BUFF on the core node: answered
	// here or asked. The result, or -1 with *err.
	int pool_request(uint32_t handle, uint32_t code, uint32_t arg, int *err)
	    IPCM_EXCLUDES(reg_mu_);
	// A cache request inside the pool, answered here (true: its result is
	// 0) and kept; false when the simulator has to answer it.
	bool cache_here(uint32_t handle, uint32_t code, const void *buf, uint32_t size)
	    IPCM_EXCLUDES(reg_mu_);
	// A descriptor the program read, on the anonymous node or another: a
	// buffer message's buffer is the reading thread's to give back, which
	// it may then answer itself.
	void descriptor_read(const uint8_t *d, bool anon) IPCM_EXCLUDES(reg_mu_);
	// A descriptor the program writes other than with_answers: a received
	// buffer sent on is the receiver's to give back.
	void not_received(const uint8_t *d);

	// The descriptor d written by this thread, with the answers it kept:
	// send(answers, n) is called under the thread's lock, after every
	// thread's answers went when d may follow one of theirs (a buffer
	// another thread took, flushed or read); they count as reported after
	// it. A received buffer sent on is the receiver's to give back.
	template <class Send> auto with_answers(const uint8_t *d, Send send)
	{
		const uint32_t reader = sent_on(d);
		ThreadAnswers &t = mine();
		ipcm_sync::Lock l(t.mu);
		if ((reader && reader != t.tag) || !ready_to_send(t, d)) {
			l.unlock();
			flush_all();
			l.lock();
		}
		auto r = send(t.batch, t.batched);
		cleared(t);
		return r;
	}
	// Something else this thread did that the simulator learns of with its
	// answers, in their order (in-process: a packet it read). False when
	// the simulator is gone.
	bool keep(uint32_t handle, uint32_t code, uint32_t w0, uint32_t w1) IPCM_EXCLUDES(reg_mu_);

	// Every thread's answers kept, sent: before every request asked of the
	// simulator (which then sees them in the program's order), and at the
	// process's exit. False when the simulator is gone.
	bool flush_all() IPCM_EXCLUDES(reg_mu_);
	// The same, each thread's lease ended too and the answers in the
	// accounts on return: before the simulator is looked at.
	void settle() IPCM_EXCLUDES(reg_mu_);
	// Whether this thread's answers wait to be reported, and their report,
	// sent now: before a wait that blocks.
	bool reports_pending() const;
	void report_now();
	// Every thread's part cleared, unreported answers and leases dropped:
	// when what they were given by is gone.
	void forget() IPCM_EXCLUDES(reg_mu_);

	// Around fork: every thread's answers sent, the list held; in the child,
	// which has only the forking thread, its part is all that is left, with
	// no lease and no buffer received (the parent's stay the parent's).
	void before_fork() IPCM_ACQUIRE(reg_mu_);
	void after_fork_parent() IPCM_RELEASE(reg_mu_);
	void after_fork_child() IPCM_RELEASE(reg_mu_);

	// A thread's part at its end: what it answered reported and
	// acknowledged, its lease's rest given back.
	void thread_ends(ThreadAnswers &t) IPCM_EXCLUDES(reg_mu_);

private:
	// This thread's part, known from its first use.
	ThreadAnswers &mine() IPCM_EXCLUDES(reg_mu_);
	// A pool request this thread answered itself, kept to be reported;
	// false when the simulator is gone.
	bool report(ThreadAnswers &t, uint32_t handle, uint32_t code, uint32_t w0, uint32_t w1)
	    IPCM_REQUIRES(t.mu);
	void cleared(ThreadAnswers &t) IPCM_REQUIRES(t.mu);
	bool send_batch(ThreadAnswers &t, bool wait) IPCM_REQUIRES(t.mu);
	bool ready_to_send(ThreadAnswers &t, const uint8_t *d) IPCM_REQUIRES(t.mu);
	bool flush_locked() IPCM_REQUIRES(reg_mu_);
	// What the thread answered, reported and in the accounts, and the rest
	// of its lease given back.
	void hand_back(ThreadAnswers &t) IPCM_REQUIRES(t.mu);
	// The layout as set last (a new one may be set while another thread
	// answers, in-process, as one Simulator follows another).
	struct Layout {
		uint32_t unit, limit, tail;
		std::atomic<uint32_t> *received;
	};
	Layout layout() const;
	// Where a buffer message's buffer is kept in received (null: it is
	// none of the pool's); how pos was received, not from now.
	std::atomic<uint32_t> *received_slot(const uint8_t *d) const;
	std::atomic<uint32_t> *received_slot(uint32_t pos) const;
	uint32_t take_received(uint32_t pos);
	// The thread that received d's buffer (0: none, or not from now).
	uint32_t sent_on(const uint8_t *d);
	void clear_received();

	Link &link_;
	// The layout (set_layout).
	std::atomic<uint32_t> unit_{0}, limit_{0}, tail_{0};
	// By unit of the pool: how a buffer this process holds came: read by
	// the thread `tag` (value >> 1; 0: none), on the anonymous node (bit
	// 0). One that thread gives back there is the library's receive
	// thread's, which goes back to its wait next, where what it answered
	// is reported: its release rides on the next report. Any other is
	// given back through the simulator, which the program may ask about its
	// accounts next.
	std::atomic<std::atomic<uint32_t> *> received_{nullptr};
	// The threads that answered here, and the number the last of them got;
	// taken before any thread's own lock.
	ipcm_sync::Mutex reg_mu_;
	ThreadAnswers *threads_ IPCM_GUARDED_BY(reg_mu_) = nullptr;
	uint32_t tags_ IPCM_GUARDED_BY(reg_mu_) = 0;
	// Answers kept by every thread, not reported yet.
	std::atomic<uint32_t> pending_{0};
};

// Defined by the backend linked with the interposer: its answers.
Answers &answers();

} // namespace ipcmsim

#endif // IPCM_SIM_INTERPOSE_ANSWERS_HPP
