// SPDX-License-Identifier: MIT
#include "engine/pool_space.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ipcmsim
{

struct PoolSpace::Header {
	uint32_t magic;
	uint32_t unit, units, limit;
	std::atomic<uint32_t> lock; // the holder's process id, or 0
	std::atomic<uint32_t> exhausted;
	// Answers since the start (a ring of answer_room): kept, written
	// under the lock and read without it by the simulator's look for new
	// ones; taken, the simulator's.
	std::atomic<uint32_t> kept;
	uint32_t taken;
};
static constexpr size_t header_bytes = 32;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

namespace
{

constexpr uint32_t magic = 0x49504d53; // "IPMS"

// This process's id, as the lock's word holds it; renewed in a forked
// child, with no system call on the way to the lock.
std::atomic<uint32_t> self{0};
void renew_self()
{
	self.store(uint32_t(getpid()), std::memory_order_relaxed);
}
uint32_t self_id()
{
	uint32_t s = self.load(std::memory_order_relaxed);
	if (!s) {
		static const int once = [] {
			return pthread_atfork(nullptr, nullptr, renew_self);
		}();
		(void)once;
		renew_self();
		s = self.load(std::memory_order_relaxed);
	}
	return s;
}

// Whether the process that holds the lock is gone. A word no process id can
// be (past the kernel's highest) is a holder that is gone too: the word was
// written over.
bool gone(uint32_t pid)
{
	constexpr uint32_t pid_limit = 1u << 22;
	if (pid > pid_limit)
		return true;
	return pid && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

size_t start_offset()
{
	return header_bytes + sizeof(PoolSpace::Answer) * PoolSpace::answer_room;
}

size_t runs_offset(uint32_t units)
{
	return (start_offset() + sizeof(uint32_t) * size_t(units) + 7) / 8 * 8;
}

} // namespace

size_t PoolSpace::bytes(uint32_t units)
{
	return runs_offset(units) + FreeRuns::bytes(units);
}

void PoolSpace::close()
{
	if (h_)
		munmap(h_, bytes_);
	if (fd_ >= 0)
		::close(fd_);
	h_ = nullptr;
	fd_ = -1;
}

void PoolSpace::view(void *mem, size_t bytes, bool init)
{
	h_ = static_cast<Header *>(mem);
	bytes_ = bytes;
	answers_ = reinterpret_cast<Answer *>(static_cast<char *>(mem) + header_bytes);
	start_ = reinterpret_cast<uint32_t *>(static_cast<char *>(mem) + start_offset());
	runs_ = FreeRuns(static_cast<char *>(mem) + runs_offset(units_), units_, init);
}

bool PoolSpace::create(uint32_t unit, uint32_t units, uint32_t limit)
{
	close();
	const size_t n = bytes(units);
	void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	unit_ = unit;
	units_ = units;
	limit_ = limit;
	static_assert(sizeof(Header) == header_bytes, "the same on every word size");
	static_assert(sizeof(Answer) == 24, "the same on every word size");
	h_ = static_cast<Header *>(p);
	h_->magic = magic;
	h_->unit = unit;
	h_->units = units;
	h_->limit = limit;
	view(p, n, true);
	return true;
}

int PoolSpace::share()
{
	if (fd_ >= 0 || !h_)
		return fd_;
	int fd = memfd_create("ipcm_sim_pool", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	void *p = MAP_FAILED;
	if (ftruncate(fd, off_t(bytes_)) == 0)
		p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		::close(fd);
		return -1;
	}
	std::memcpy(p, h_, bytes_);
	munmap(h_, bytes_);
	view(p, bytes_, false);
	fd_ = fd;
	return fd_;
}

bool PoolSpace::attach(int fd)
{
	close();
	struct stat st;
	if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(Header))
		return false;
	void *p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		return false;
	const auto *h = static_cast<const Header *>(p);
	if (h->magic != magic || !h->unit || h->units > (1u << 28) ||
	    bytes(h->units) > size_t(st.st_size)) {
		munmap(p, size_t(st.st_size));
		return false;
	}
	unit_ = h->unit;
	units_ = h->units;
	limit_ = h->limit;
	view(p, size_t(st.st_size), false);
	return true;
}

void PoolSpace::lock()
{
	const uint32_t me = self_id();
	for (uint32_t tries = 0;; tries++) {
		uint32_t free = 0;
		if (h_->lock.compare_exchange_weak(free, me, std::memory_order_acquire,
		                                   std::memory_order_relaxed))
			return;
		if (tries < 64)
			continue;
		if (tries < 256) {
			sched_yield();
			continue;
		}
		// Held a while: by a process that may have died with it.
		if (tries % 1024 == 0 && gone(free))
			h_->lock.compare_exchange_strong(free, 0, std::memory_order_relaxed);
		timespec ts{0, 50000};
		nanosleep(&ts, nullptr);
	}
}

void PoolSpace::unlock()
{
	h_->lock.store(0, std::memory_order_release);
}

int64_t PoolSpace::take(uint32_t count)
{
	if (!h_ || exhausted() || !count)
		return -1;
	const int64_t first = runs_.first_fit(count);
	// Checked against this view's own bounds: the region may have been
	// written by any process that maps it.
	if (first < 0 || count > units_ || uint64_t(first) > units_ - count)
		return -1;
	runs_.take(uint32_t(first), count);
	start_[first] = count;
	return first;
}

uint32_t PoolSpace::give(uint32_t u)
{
	if (!h_ || u >= units_)
		return 0;
	const uint32_t count = start_[u];
	if (!count || count > units_ - u)
		return 0;
	start_[u] = 0;
	runs_.give(u, count);
	return count;
}

bool PoolSpace::room() const
{
	return h_ && h_->kept.load(std::memory_order_relaxed) - h_->taken < answer_room;
}

bool PoolSpace::answers_kept() const
{
	return h_ && h_->kept.load(std::memory_order_acquire) != h_->taken;
}

bool PoolSpace::keep(const Answer &a)
{
	if (!room())
		return false;
	const uint32_t k = h_->kept.load(std::memory_order_relaxed);
	answers_[k % answer_room] = a;
	h_->kept.store(k + 1, std::memory_order_release);
	return true;
}

uint32_t PoolSpace::take_answers(Answer *out, uint32_t max)
{
	if (!h_)
		return 0;
	const uint32_t kept = h_->kept.load(std::memory_order_relaxed);
	uint32_t n = kept - h_->taken;
	if (n > answer_room) // scribbled on: what is there is lost
		h_->taken = kept - (n = answer_room);
	n = n < max ? n : max;
	for (uint32_t i = 0; i < n; i++)
		out[i] = answers_[(h_->taken + i) % answer_room];
	h_->taken += n;
	return n;
}

void PoolSpace::exhaust(bool on)
{
	if (h_)
		h_->exhausted.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool PoolSpace::exhausted() const
{
	return h_ && h_->exhausted.load(std::memory_order_relaxed) != 0;
}

} // namespace ipcmsim
