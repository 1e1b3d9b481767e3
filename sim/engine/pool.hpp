// SPDX-License-Identifier: MIT
//
// The buffer pool's accounts: the allocator shared by the program and the
// companion core (its space), the buffers leased to a program's interposer
// and not taken yet, the buffers held and released, the flushes recorded on
// them and the violations of releases and sends. No lock of its own: the
// engine calls it under the engine's lock.
#ifndef IPCM_SIM_ENGINE_POOL_HPP
#define IPCM_SIM_ENGINE_POOL_HPP

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/pool_space.hpp"
#include "ipcmsim/simulator.hpp"

namespace ipcmsim
{

class Pool
{
public:
	explicit Pool(const Config &cfg);
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;

	// Bytes of the pool that buffers may cover, from position 0.
	int64_t limit() const;
	// True when [pos, pos + len) lies inside the pool, its tail included.
	bool covers(uint32_t pos, uint32_t len) const
	{
		return int64_t(pos) + len <= limit() + pool_tail;
	}

	// A new buffer's position, or -1 when none fits (or the pool is
	// exhausted on purpose).
	int alloc(uint32_t size, bool by_program);
	// 0, or -1 (and a violation) when pos is not a held buffer. `who`
	// returned it: "program" or "companion core".
	int release(uint32_t pos, const char *who);
	// A lease: up to `max` more buffers of `size` bytes, each at the lowest
	// place it fits, set aside for `lessee` (a program's connection; `tag`
	// one of its threads) to hand out itself in that order, into runs: at
	// most max_runs pairs of a position and a count of buffers, each right
	// after the one before. How many runs. Never more than keeps three
	// quarters of the free units for everyone else.
	uint32_t lease(uint32_t lessee, uint32_t tag, uint32_t size, uint32_t max, uint32_t *runs,
	               uint32_t max_runs);
	// The lessee took the leased buffer at pos for a buffer of `size`
	// bytes: held from now on, as if asked for. False (and a violation)
	// when pos is no buffer of that size leased to it.
	bool take_leased(uint32_t lessee, uint32_t pos, uint32_t size);
	// A cache request of the lessee inside a buffer leased to it that it
	// has not said it took: said by another of its threads, whose word is
	// on the way; taken now.
	void adopt_leased(uint32_t lessee, uint32_t pos);
	// The leased buffers of `lessee`'s thread `tag` (every thread's for
	// tag 0) that it has not taken go back to the space (it asked for a
	// buffer, ended, or began a new image): how many.
	uint32_t end_lease(uint32_t lessee, uint32_t tag);
	// A flush of [pos, pos + len): recorded on every held buffer it touches,
	// found by position.
	void flush(uint32_t pos, uint32_t len);
	void exhaust(bool on) { space_.exhaust(on); }

	// A buffer message sent by the program on node `n`: whether its range
	// lies in one held buffer (*start: that buffer's position) and was
	// flushed whole since the buffer was taken. Each failure is a violation.
	struct Sent {
		bool held = false, flushed = true;
		uint32_t start = 0;
	};
	Sent check_sent(Node n, const Descriptor &d);
	// The buffer at `start` is sent to the program: queued, with no flush
	// yet, until its descriptor is read.
	void queue_to_program(uint32_t start);
	// A buffer message the program read: its buffer (queued) is now the
	// program's.
	void hand_to_program(uint32_t pos, uint32_t len);

	Accounts accounts() const;
	std::vector<std::string> exit_violations() const;
	// Forgets the counters, violations and returned buffers; held stay held.
	void reset_records()
	{
		released_.assign(released_.size(), false);
		taken_ = returned_ = 0;
		violations_.clear();
		violations_dropped_ = 0;
	}

private:
	struct Held {
		uint32_t size;
		bool by_program;
		bool queued;
		std::vector<std::pair<uint32_t, uint32_t>> flushed; // [begin, end)
	};
	std::map<uint32_t, Held>::iterator find_held(uint32_t pos, uint32_t len);
	static void add_flush(Held &h, uint32_t b, uint32_t e);
	// Kept up to the record limit, counted beyond it.
	void violation(std::string line);
	// The kept lines, and one for those only counted.
	std::vector<std::string> violations() const;

	uint32_t unit() const { return cfg_.buffer_align ? cfg_.buffer_align : 1; }

	const Config &cfg_;
	void record_taken(uint32_t pos, uint32_t size, bool by_program);
	void record_returned(uint32_t pos);

	PoolSpace space_; // in units of the alignment
	std::map<uint32_t, Held> held_;
	struct Leased {
		uint32_t lessee = 0, tag = 0, units = 0; // lessee 0: not leased
	};
	std::vector<Leased> leased_; // by unit: the leased buffer starting there
	// The positions leased to each lessee's thread (lessee << 32 | tag),
	// some of them taken since.
	std::map<uint64_t, std::vector<uint32_t>> leases_;
	Leased *leased_at(uint32_t pos)
	{
		return pos % unit() == 0 && pos / unit() < leased_.size() &&
		               leased_[pos / unit()].lessee
		           ? &leased_[pos / unit()]
		           : nullptr;
	}
	// Taken by adopt_leased(), the lessee's word still to come: pos, lessee.
	std::map<uint32_t, uint32_t> adopted_;
	std::vector<bool> released_; // by unit: a buffer there returned and not taken since
	bool released_at(uint32_t pos) const
	{
		return pos % unit() == 0 && pos / unit() < released_.size() &&
		       released_[pos / unit()];
	}
	void set_released(uint32_t pos, bool on)
	{
		if (pos % unit() == 0 && pos / unit() < released_.size())
			released_[pos / unit()] = on;
	}
	uint64_t taken_ = 0, returned_ = 0;
	std::vector<std::string> violations_;
	uint64_t violations_dropped_ = 0;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_POOL_HPP
