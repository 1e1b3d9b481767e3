// SPDX-License-Identifier: MIT
//
// Locking the compiler checks: clang's thread-safety attributes behind
// macros (empty for other compilers), and a mutex and a scoped lock that
// carry them, since the standard library's do not. A member a lock guards
// is IPCM_GUARDED_BY(lock); a function that needs the lock held is
// IPCM_REQUIRES(lock); clang's -Wthread-safety then refuses an access
// without it.
#ifndef IPCM_COMMON_THREAD_ANNOTATIONS_HPP
#define IPCM_COMMON_THREAD_ANNOTATIONS_HPP

#include <mutex>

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
#define IPCM_EXCLUDES(...) IPCM_TSA(locks_excluded(__VA_ARGS__))
// For a function whose locking the analysis cannot follow; say why beside it.
#define IPCM_NO_THREAD_SAFETY_ANALYSIS IPCM_TSA(no_thread_safety_analysis)

namespace ipcm_sync
{

// std::mutex, as a capability.
class IPCM_CAPABILITY("mutex") Mutex
{
public:
	constexpr Mutex() = default;
	Mutex(const Mutex &) = delete;
	Mutex &operator=(const Mutex &) = delete;

	void lock() IPCM_ACQUIRE() { m_.lock(); }
	void unlock() IPCM_RELEASE() { m_.unlock(); }
	// For a condition variable's wait (through Lock::native()).
	std::mutex &native() { return m_; }

private:
	std::mutex m_;
};

// Holds a Mutex from construction to destruction, except between an
// unlock() and the next lock().
class IPCM_SCOPED_CAPABILITY Lock
{
public:
	explicit Lock(Mutex &m) IPCM_ACQUIRE(m) : l_(m.native()) {}
	~Lock() IPCM_RELEASE() {}
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;

	void unlock() IPCM_RELEASE() { l_.unlock(); }
	void lock() IPCM_ACQUIRE() { l_.lock(); }
	// For a condition variable's wait: the wait gives the lock back held.
	std::unique_lock<std::mutex> &native() { return l_; }

private:
	std::unique_lock<std::mutex> l_;
};

} // namespace ipcm_sync

#endif // IPCM_COMMON_THREAD_ANNOTATIONS_HPP
