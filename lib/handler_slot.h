/* SPDX-License-Identifier: MIT */
/*
 * A handler and its user data, published as one consistent pair.
 *
 * Writers (registrations, rare) take turns through the odd/even sequence
 * word; the reader (the receive thread, once per message) takes no lock and
 * retries only while a registration is being written. Every field is atomic,
 * so a registration racing the receive thread is free of data races, and the
 * reader never pairs a new handler with an old user data.
 */
#ifndef IPCM_HANDLER_SLOT_H
#define IPCM_HANDLER_SLOT_H

#include <atomic>
#include <cstdint>

#include "ipcm.h"

namespace ipcm
{

struct HandlerPair {
	AnonMsgHandler handler;
	uintptr_t user_data;
};

class HandlerSlot
{
public:
	constexpr HandlerSlot() = default;

	void store(AnonMsgHandler handler, uintptr_t user_data)
	{
		uint32_t seq = seq_.load(std::memory_order_relaxed);
		for (;;) {
			if ((seq & 1u) == 0 &&
			    seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
			                               std::memory_order_relaxed))
				break;
			seq = seq_.load(std::memory_order_relaxed);
		}
		/*
		 * Release stores rather than fences (which ThreadSanitizer does
		 * not model): a reader that sees either new value also sees the
		 * odd sequence word stored before it and retries.
		 */
		handler_.store(handler, std::memory_order_release);
		user_data_.store(user_data, std::memory_order_release);
		seq_.store(seq + 2, std::memory_order_release);
	}

	HandlerPair load() const
	{
		for (;;) {
			uint32_t before = seq_.load(std::memory_order_acquire);
			if (before & 1u)
				continue;
			/* Acquire loads keep the second sequence load after them. */
			HandlerPair pair{handler_.load(std::memory_order_acquire),
			                 user_data_.load(std::memory_order_acquire)};
			if (seq_.load(std::memory_order_relaxed) == before)
				return pair;
		}
	}

	AnonMsgHandler handler() const { return handler_.load(std::memory_order_acquire); }

private:
	std::atomic<uint32_t> seq_{0};
	std::atomic<AnonMsgHandler> handler_{nullptr};
	std::atomic<uintptr_t> user_data_{0};
};

} // namespace ipcm

#endif /* IPCM_HANDLER_SLOT_H */
