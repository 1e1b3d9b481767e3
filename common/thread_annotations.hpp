// SPDX-License-Identifier: MIT
//
// Locking the compiler checks: clang's thread-safety attributes behind
// macros (empty for other compilers), and a mutex, a scoped lock and a
// condition variable that carry them, since the standard library's do not.
// A member a lock guards is IPCM_GUARDED_BY(lock); a function that needs
// the lock held is IPCM_REQUIRES(lock); clang's -Wthread-safety then
// refuses an access without it.
//
// A condition variable's wait gives the lock up and takes it back before
// it returns, so to the analysis the lock is held throughout. Its
// condition is tested by the caller, in a loop around wait() under the
// Lock, never in a predicate lambda: the analysis cannot see that a lambda
// runs with the lock held.
#ifndef IPCM_COMMON_THREAD_ANNOTATIONS_HPP
#define IPCM_COMMON_THREAD_ANNOTATIONS_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define IPCM_TSA(x) __attribute__((x))
#else
#define IPCM_TSA(x)
#endif

#define IPCM_CAPABILITY(name) IPCM_TSA(capability(name))
#define IPCM_SCOPED_CAPABILITY IPCM_TSA(scoped_lockable)
#define IPCM_GUARDED_BY(lock) IPCM_TSA(guarded_by(lock))
#define IPCM_PT_GUARDED_BY(lock) IPCM_TSA(pt_guarded_by(lock))
#define IPCM_REQUIRES(...) IPCM_TSA(requires_capability(__VA_ARGS__))
#define IPCM_ACQUIRE(...) IPCM_TSA(acquire_capability(__VA_ARGS__))
#define IPCM_RELEASE(...) IPCM_TSA(release_capability(__VA_ARGS__))
#define IPCM_TRY_ACQUIRE(...) IPCM_TSA(try_acquire_capability(__VA_ARGS__))
#define IPCM_EXCLUDES(...) IPCM_TSA(locks_excluded(__VA_ARGS__))
// For a function whose locking the analysis cannot follow; say why beside it.
#define IPCM_NO_THREAD_SAFETY_ANALYSIS IPCM_TSA(no_thread_safety_analysis)

namespace ipcm_sync
{

// For a Mutex many threads take for short stretches, from several CPUs: a
// thread that finds it held spins a while, watching it, before it sleeps,
// which spares the holder a wake-up at every unlock.
struct Spinning {
};

// std::mutex, as a capability.
class IPCM_CAPABILITY("mutex") Mutex
{
public:
	constexpr Mutex() = default;
	explicit Mutex(Spinning) : spin_(true) {}
	Mutex(const Mutex &) = delete;
	Mutex &operator=(const Mutex &) = delete;

	void lock() IPCM_ACQUIRE()
	{
		if (!spin_ || !spin_for_it())
			m_.lock();
	}
	void unlock() IPCM_RELEASE() { m_.unlock(); }
	bool try_lock() IPCM_TRY_ACQUIRE(true) { return m_.try_lock(); }
	// For a condition variable's wait (through Lock::native()).
	std::mutex &native() { return m_; }

private:
	bool spin_for_it();

	std::mutex m_;
	const bool spin_ = false;
};

// Taken while the holder keeps it for less than the spin, as it does when
// the holder runs on another CPU; false when the spin ran out.
inline bool Mutex::spin_for_it()
{
#if defined(__GLIBC__) && !defined(__SANITIZE_THREAD__)
	// glibc's lock word (0: free), watched without writing to it.
	const int *word = &m_.native_handle()->__data.__lock;
	for (int i = 0; i < 1000; i++) {
		if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && m_.try_lock())
			return true;
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
		asm volatile("yield");
#endif
	}
#endif
	return false;
}

// Holds a Mutex from construction to destruction, except between an
// unlock() and the next lock().
class IPCM_SCOPED_CAPABILITY Lock
{
public:
	explicit Lock(Mutex &m) IPCM_ACQUIRE(m) : m_(m), l_((m.lock(), m.native()), std::adopt_lock)
	{
	}
	// Takes over a Mutex its caller locked (with try_lock(), say).
	Lock(Mutex &m, std::adopt_lock_t) IPCM_REQUIRES(m) : m_(m), l_(m.native(), std::adopt_lock)
	{
	}
	~Lock() IPCM_RELEASE() {}
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;

	void unlock() IPCM_RELEASE() { l_.unlock(); }
	void lock() IPCM_ACQUIRE()
	{
		m_.lock();
		l_ = std::unique_lock<std::mutex>(m_.native(), std::adopt_lock);
	}
	// For a condition variable's wait: the wait gives the lock back held.
	std::unique_lock<std::mutex> &native() { return l_; }

private:
	Mutex &m_;
	std::unique_lock<std::mutex> l_;
};

// A condition variable over a Lock (std::condition_variable). Each wait
// returns with the lock held, after a notify, a spurious wake-up or its
// deadline: the caller tests its condition again.
class CondVar
{
public:
	CondVar() = default;
	CondVar(const CondVar &) = delete;
	CondVar &operator=(const CondVar &) = delete;

	void wait(Lock &l) { cv_.wait(l.native()); }
	template <class Clock, class Duration>
	void wait_until(Lock &l, const std::chrono::time_point<Clock, Duration> &t)
	{
		cv_.wait_until(l.native(), t);
	}
	void notify_one() { cv_.notify_one(); }
	void notify_all() { cv_.notify_all(); }

private:
	std::condition_variable cv_;
};

// A condition variable whose waits also end at a stop request, for a
// std::jthread that waits on its stop token (std::condition_variable_any,
// which never misses a stop requested during the wait, and returns at once
// for one requested before). Otherwise as CondVar.
class StopCondVar
{
public:
	StopCondVar() = default;
	StopCondVar(const StopCondVar &) = delete;
	StopCondVar &operator=(const StopCondVar &) = delete;

	void wait(Lock &l, std::stop_token stop)
	{
		bool woken = false;
		cv_.wait(l.native(), stop, [&woken] { return std::exchange(woken, true); });
	}
	template <class Clock, class Duration>
	void wait_until(Lock &l, std::stop_token stop,
	                const std::chrono::time_point<Clock, Duration> &t)
	{
		bool woken = false;
		cv_.wait_until(l.native(), stop, t,
		               [&woken] { return std::exchange(woken, true); });
	}
	void notify_one() { cv_.notify_one(); }
	void notify_all() { cv_.notify_all(); }

private:
	std::condition_variable_any cv_;
};

} // namespace ipcm_sync

#endif // IPCM_COMMON_THREAD_ANNOTATIONS_HPP
