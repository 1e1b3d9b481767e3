// SPDX-License-Identifier: MIT
//
// The pool's space: which units of the pool are free (FreeRuns), where each
// taken buffer starts and how many units it covers, whether the pool is
// exhausted on purpose, and the lock over them, in one region of memory
// that the simulator may share with the interposers of the programs it
// serves (share()), so that a program's get and release of a buffer are
// answered in the program, as the driver's would be, without a request to
// the simulator's process. The rest of the pool's accounts (who holds a
// buffer, its flushes, the violations) stay with the simulator.
//
// The region holds 32-bit fields and no pointers, the same for a 32-bit and
// a 64-bit process. The lock is a word of the region (the holder's process
// id), taken by spinning, then yielding, then sleeping: its holders keep it
// for a few hundred instructions and make no system call under it. A
// holder that died with it (a program killed mid-call) is found by its id
// and the lock taken over.
#ifndef IPCM_SIM_ENGINE_POOL_SPACE_HPP
#define IPCM_SIM_ENGINE_POOL_SPACE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/free_runs.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim
{

// Bytes at the pool's end that no buffer covers but a cache request may.
constexpr uint32_t pool_tail = 16;

class IPCM_CAPABILITY("pool space") PoolSpace
{
public:
	// A request a program answered from the space itself (a buffer taken
	// or given back, a cache request inside the pool), kept in the space in
	// the order of the answers until the simulator takes it to its
	// accounts.
	struct Answer {
		uint32_t handle; // the program's core node handle
		uint32_t code;
		uint32_t arg;      // by value: a size, a position
		uint32_t result;   // a new buffer's position
		uint32_t pos, len; // a cache request's range
	};
	static constexpr uint32_t answer_room = 4096;

	// An empty view: every call fails until attach() or create(). Left
	// mapped until close(), never on its own (the interposer's stays
	// while the program's last threads may still call).
	constexpr PoolSpace() = default;
	PoolSpace(const PoolSpace &) = delete;
	PoolSpace &operator=(const PoolSpace &) = delete;

	// A new space, all free, in memory of this process: `units` units of
	// `unit` bytes; buffers cover at most `limit` bytes. False when the
	// memory could not be had.
	bool create(uint32_t unit, uint32_t units, uint32_t limit);
	// The space in a shared memory object (share()'s): false when it is not
	// one, or not whole.
	bool attach(int fd);
	// Moves the space into a shared memory object and returns its
	// descriptor (close-on-exec, owned by the space), or -1.
	int share();

	void close();

	bool ok() const { return h_ != nullptr; }
	uint32_t unit() const { return unit_; }
	uint32_t units() const { return units_; }
	// Bytes buffers may cover, from position 0.
	uint32_t limit() const { return limit_; }
	// The units a buffer of `size` bytes covers (a size of 0 covers one).
	uint64_t units_for(uint32_t size) const
	{
		return unit_ ? (uint64_t(size ? size : 1) + unit_ - 1) / unit_ : 0;
	}

	void lock() IPCM_ACQUIRE();
	void unlock() IPCM_RELEASE();
	class IPCM_SCOPED_CAPABILITY Hold
	{
	public:
		explicit Hold(PoolSpace &s) IPCM_ACQUIRE(s) : s_(s) { s_.lock(); }
		~Hold() IPCM_RELEASE() { s_.unlock(); }
		Hold(const Hold &) = delete;
		Hold &operator=(const Hold &) = delete;

	private:
		PoolSpace &s_;
	};

	// The first unit of a new buffer of `count` units, at the lowest place
	// it fits, or -1 (no room, or the pool exhausted on purpose).
	int64_t take(uint32_t count) IPCM_REQUIRES(this);
	// Gives back the buffer that starts at unit u: the units it covered,
	// or 0 when no taken buffer starts there.
	uint32_t give(uint32_t u) IPCM_REQUIRES(this);
	// Whether an answer can be kept now; when not, the simulator has to
	// take those kept first.
	bool room() const IPCM_REQUIRES(this);
	// Keeps an answer for the simulator (false, and not kept, when there
	// is no room).
	bool keep(const Answer &a) IPCM_REQUIRES(this);
	// Whether answers are kept that the simulator has not taken: a look
	// without the lock, by the simulator (which alone takes them).
	bool answers_kept() const;
	// The oldest answers kept, at most `max` of them, into `out`: how many.
	uint32_t take_answers(Answer *out, uint32_t max) IPCM_REQUIRES(this);
	void exhaust(bool on) IPCM_REQUIRES(this);
	bool exhausted() const IPCM_REQUIRES(this);
	// The allocator, for the benchmark and the tests of its two ways.
	const FreeRuns &runs() const { return runs_; }

private:
	struct Header;
	static size_t bytes(uint32_t units);
	void view(void *mem, size_t bytes, bool init);

	Header *h_ = nullptr;
	Answer *answers_ = nullptr; // answer_room of them, a ring
	uint32_t *start_ = nullptr; // by unit: units of the buffer starting there, or 0
	FreeRuns runs_;
	size_t bytes_ = 0;
	int fd_ = -1;
	uint32_t unit_ = 0, units_ = 0, limit_ = 0;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_POOL_SPACE_HPP
