// SPDX-License-Identifier: MIT
//
// The buffer pool's accounts: the allocator shared by the program and the
// companion core (its space, which a program under the runner may take
// buffers from and give them back to itself, saying so after), the buffers
// held and released, the flushes recorded on them and the violations of
// releases and sends. No lock of its own beside the space's: the engine
// calls it under the engine's lock.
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
	~Pool() { space_.close(); }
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
	// What a program took from the space, or gave back to it, itself:
	// a buffer of `size` bytes at pos, or the one at pos given back.
	void took(uint32_t pos, uint32_t size);
	void gave(uint32_t pos);
	// The space in a shared memory object, for the programs served: its
	// descriptor (the pool's), or -1.
	int share_space() { return space_.share(); }
	// The answers the programs kept in the space since the last look (see
	// PoolSpace::keep): how many, into out.
	uint32_t take_answers(PoolSpace::Answer *out, uint32_t max)
	{
		if (!space_.answers_kept())
			return 0;
		PoolSpace::Hold h(space_);
		return space_.take_answers(out, max);
	}
	// A flush of [pos, pos + len): recorded on every held buffer it touches,
	// found by position.
	void flush(uint32_t pos, uint32_t len);
	void exhaust(bool on)
	{
		PoolSpace::Hold h(space_);
		space_.exhaust(on);
	}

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
	// Buffers given back by a program and taken again (by another) before
	// the program said so: its word on them, when it comes, is old.
	std::map<uint32_t, uint32_t> said_late_;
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
