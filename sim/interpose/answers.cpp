// SPDX-License-Identifier: MIT
//
// The pool requests the program's threads answer themselves (see
// answers.hpp).
#include "interpose/answers.hpp"

#include <algorithm>
#include <pthread.h>
#include <sys/mman.h>
#include <type_traits>

#include "engine/util.hpp"
#include "ipcm_driver.h"

namespace ipcmsim
{

namespace
{

thread_local ThreadAnswers local;
static_assert(std::is_trivially_destructible_v<ThreadAnswers>,
              "a thread's part needs no destructor of its own");

// What ends a thread's part with the thread, set when it becomes known: a
// key's destructor (which allocates nothing, unlike a thread_local's).
pthread_key_t thread_end_key()
{
	static const pthread_key_t key = [] {
		pthread_key_t k{};
		pthread_key_create(
		    &k, [](void *t) { answers().thread_ends(*static_cast<ThreadAnswers *>(t)); });
		return k;
	}();
	return key;
}

} // namespace

void Answers::set_layout(uint32_t unit, uint32_t limit, uint32_t tail,
                         std::atomic<uint32_t> *received)
{
	unit_.store(received ? unit : 0, std::memory_order_relaxed);
	limit_.store(limit, std::memory_order_relaxed);
	tail_.store(tail, std::memory_order_relaxed);
	received_.store(received, std::memory_order_relaxed);
}

Answers::Layout Answers::layout() const
{
	return {unit_.load(std::memory_order_relaxed), limit_.load(std::memory_order_relaxed),
	        tail_.load(std::memory_order_relaxed), received_.load(std::memory_order_relaxed)};
}

ThreadAnswers &Answers::mine()
{
	if (!local.tag) {
		ipcm_sync::Lock r(reg_mu_);
		local.tag = ++tags_ ? tags_ : ++tags_;
		local.next = threads_;
		threads_ = &local;
		pthread_setspecific(thread_end_key(), &local);
	}
	return local;
}

bool Answers::report(ThreadAnswers &t, uint32_t handle, uint32_t code, uint32_t w0, uint32_t w1)
{
	if (code == IPCM_IOC_RELEASE_BUFF && t.batched) {
		// Two buffers given back in a row on one handle: one answer.
		Answered &last = t.batch[t.batched - 1];
		if (last.handle == handle && last.code == code && last.w1 == 0) {
			last.w1 = w0 + 1;
			return true;
		}
	}
	if (t.batched == answers_max && !send_batch(t, false))
		return false;
	t.batch[t.batched++] = {handle, code, w0, w1};
	pending_.fetch_add(1, std::memory_order_relaxed);
	return true;
}

void Answers::cleared(ThreadAnswers &t)
{
	pending_.fetch_sub(t.batched, std::memory_order_relaxed);
	t.batched = 0;
}

bool Answers::send_batch(ThreadAnswers &t, bool wait)
{
	if (!t.batched)
		return true;
	const bool ok = link_.send(t.batch, t.batched, wait);
	cleared(t);
	return ok;
}

// Whether the descriptor d may go with this thread's answers alone: a
// parameter message, a buffer message whose range this thread flushed in the
// answers it keeps, or nothing kept by another thread that it might follow (a
// buffer another thread took or flushed).
bool Answers::ready_to_send(ThreadAnswers &t, const uint8_t *d)
{
	if ((d[1] & 0x80) || pending_.load(std::memory_order_relaxed) == t.batched)
		return true;
	const uint32_t w = le32(d + 4), pos = w & 0xfffffu, len = w >> 20;
	for (uint32_t i = 0; i < t.batched; i++) {
		const Answered &e = t.batch[i];
		if (e.code == IPCM_IOC_FLUSH && e.w0 <= pos &&
		    uint64_t(e.w0) + e.w1 >= uint64_t(pos) + len)
			return true;
	}
	return false;
}

bool Answers::flush_locked()
{
	bool ok = true;
	for (ThreadAnswers *t = threads_; t; t = t->next) {
		ipcm_sync::Lock l(t->mu);
		ok = send_batch(*t, false) && ok;
	}
	return ok;
}

bool Answers::flush_all()
{
	if (!pending_.load(std::memory_order_relaxed))
		return true;
	ipcm_sync::Lock r(reg_mu_);
	return flush_locked();
}

void Answers::settle()
{
	ipcm_sync::Lock r(reg_mu_);
	for (ThreadAnswers *t = threads_; t; t = t->next) {
		ipcm_sync::Lock l(t->mu);
		hand_back(*t);
	}
}

void Answers::hand_back(ThreadAnswers &t)
{
	if (t.lease.left()) {
		t.set_lease(Lease{});
		report(t, 0, 0, t.tag, 0);
	}
	send_batch(t, true);
}

bool Answers::reports_pending() const
{
	return local.tag && pending_.load(std::memory_order_relaxed) != 0;
}

// (Before a wait: a thread racing this one to the accounts would race it to
// the release too; a report one way is enough.)
void Answers::report_now()
{
	ipcm_sync::Lock l(local.mu);
	send_batch(local, false);
}

void Answers::forget()
{
	ipcm_sync::Lock r(reg_mu_);
	for (ThreadAnswers *t = threads_; t; t = t->next) {
		ipcm_sync::Lock l(t->mu);
		t->set_lease(Lease{});
		cleared(*t);
	}
	clear_received();
}

void Answers::before_fork()
{
	reg_mu_.lock();
	flush_locked();
}

void Answers::after_fork_parent()
{
	reg_mu_.unlock();
}

void Answers::after_fork_child() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	threads_ = nullptr;
	if (local.tag) {
		local.next = nullptr;
		threads_ = &local;
		local.set_lease(Lease{});
		local.batched = 0;
	}
	pending_.store(0, std::memory_order_relaxed);
	clear_received();
	reg_mu_.unlock();
}

void Answers::thread_ends(ThreadAnswers &t)
{
	if (!t.tag)
		return;
	{
		ipcm_sync::Lock l(t.mu);
		hand_back(t);
	}
	ipcm_sync::Lock r(reg_mu_);
	for (ThreadAnswers **p = &threads_; *p; p = &(*p)->next)
		if (*p == &t) {
			*p = t.next;
			break;
		}
	t.tag = 0;
}

std::atomic<uint32_t> *Answers::received_slot(uint32_t pos) const
{
	const Layout l = layout();
	if (!l.unit || !l.received || pos % l.unit || pos >= l.limit)
		return nullptr;
	return &l.received[pos / l.unit];
}

std::atomic<uint32_t> *Answers::received_slot(const uint8_t *d) const
{
	return (d[1] & 0x80) != 0 ? nullptr : received_slot(le32(d + 4) & 0xfffffu);
}

void Answers::clear_received()
{
	const Layout l = layout();
	if (l.unit && l.received)
		madvise(l.received, (size_t(l.limit / l.unit) + 1) * sizeof *l.received,
		        MADV_DONTNEED);
}

void Answers::descriptor_read(const uint8_t *d, bool anon)
{
	if (std::atomic<uint32_t> *r = received_slot(d))
		r->store(mine().tag << 1 | (anon ? 1 : 0), std::memory_order_relaxed);
}

void Answers::not_received(const uint8_t *d)
{
	if (std::atomic<uint32_t> *r = received_slot(d))
		r->store(0, std::memory_order_relaxed);
}

uint32_t Answers::sent_on(const uint8_t *d)
{
	std::atomic<uint32_t> *r = received_slot(d);
	return r ? r->exchange(0, std::memory_order_relaxed) >> 1 : 0;
}

uint32_t Answers::take_received(uint32_t pos)
{
	std::atomic<uint32_t> *r = received_slot(pos);
	return r ? r->exchange(0, std::memory_order_relaxed) : 0;
}

int Answers::pool_request(uint32_t handle, uint32_t code, uint32_t arg, int *err)
{
	const bool ask_all = link_.requests_planned();
	ThreadAnswers &t = mine();
	const uint32_t got = code == IPCM_IOC_RELEASE_BUFF && !ask_all ? take_received(arg) : 0;
	const uint32_t unit = unit_.load(std::memory_order_relaxed);
	const uint64_t units = unit ? (uint64_t(arg ? arg : 1) + unit - 1) / unit : 0;
	// The thread whose lease an asked request ends first (0: none is left).
	uint32_t ending = 0;
	// With no lease (a thread that gives back each buffer before it takes
	// the next) and nothing to answer, the thread's lock is not needed.
	if (got == (t.tag << 1 | 1) || t.leased.load(std::memory_order_relaxed)) {
		ipcm_sync::Lock l(t.mu);
		if (got == (t.tag << 1 | 1)) {
			if (!report(t, handle, code, arg, 0)) {
				*err = EIO;
				return -1;
			}
			return 0;
		}
		Lease &lease = t.lease;
		if (code == IPCM_IOC_GET_BUFF && !ask_all && lease.left() && lease.units == units &&
		    lease.handle == handle) {
			const uint32_t pos = lease.take(uint32_t(units) * unit);
			t.leased.store(lease.left(), std::memory_order_relaxed);
			if (!report(t, handle, code, pos, arg)) {
				*err = EIO;
				return -1;
			}
			return int(pos);
		}
		// Asked: the lease ends, here first and then at the simulator's.
		ending = lease.left() ? t.tag : 0;
		t.set_lease(Lease{});
	}
	if (code != IPCM_IOC_GET_BUFF || ask_all || !unit) {
		t.want_units = 0; // what comes between two takes: no longer in a row
		return link_.ask(handle, code, arg, ending, err);
	}
	// Each take asked in a row of the same size, with nothing else asked
	// between, leases twice as many as the one before: a program that
	// takes one buffer now and then, or gives back each before the next,
	// gets each at the lowest place, one that takes many asks seldom.
	t.want = units == t.want_units ? std::min(wire::lease_max, t.want * 2 + 1) : 0;
	t.want_units = uint32_t(units);
	Lease got_lease;
	uint32_t n = 0;
	const int pos = link_.take(handle, arg, t.want, ending, t.tag, got_lease.runs, &n, err);
	if (pos < 0 || n == 0)
		return pos;
	n = std::min(n, wire::lease_runs);
	for (uint32_t i = 0; i < n; i++)
		if (!got_lease.runs[2 * i + 1])
			return pos; // not a lease the simulator gives
	got_lease.count = n;
	got_lease.units = uint32_t(units);
	got_lease.handle = handle;
	ipcm_sync::Lock l(t.mu);
	t.set_lease(got_lease);
	return pos;
}

bool Answers::keep(uint32_t handle, uint32_t code, uint32_t w0, uint32_t w1)
{
	ThreadAnswers &t = mine();
	ipcm_sync::Lock l(t.mu);
	return report(t, handle, code, w0, w1);
}

bool Answers::cache_here(uint32_t handle, uint32_t code, const void *buf, uint32_t size)
{
	const Layout lay = layout();
	if ((code != IPCM_IOC_FLUSH && code != IPCM_IOC_INVALIDATE) || !buf || size < 8 ||
	    !lay.unit || link_.requests_planned())
		return false;
	const auto *p = static_cast<const uint8_t *>(buf);
	const uint32_t pos = le32(p), len = le32(p + 4);
	if (uint64_t(pos) + len > uint64_t(lay.limit) + lay.tail)
		return false;
	ThreadAnswers &t = mine();
	ipcm_sync::Lock l(t.mu);
	return report(t, handle, code, pos, len);
}

} // namespace ipcmsim
