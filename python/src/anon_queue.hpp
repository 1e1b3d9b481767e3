// SPDX-License-Identifier: MIT
//
// What the anonymous channel's receive thread hands to Python: a bounded
// queue of copied messages and an eventfd that is readable exactly while
// the queue holds one. The receive thread never takes the interpreter's
// lock: it copies the message into a slot made at open and returns, or
// waits for room (the companion core's queue then fills, as with a slow
// handler in C) until the channel closes.
#ifndef IPCM_PY_ANON_QUEUE_HPP
#define IPCM_PY_ANON_QUEUE_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ipcm.hpp"

namespace ipcmpy
{

// One queued message, payload copied out of the pool.
struct QueuedMessage {
	uint8_t port = 0, msg_id = 0;
	bool is_param = false;
	uint32_t param = 0;
	uint16_t len = 0;
	std::byte payload[IPCM_MSG_LEN_MAX];
};

class AnonQueue
{
public:
	// Dies (std::system_error) when no eventfd can be made.
	explicit AnonQueue(size_t capacity);
	~AnonQueue();
	AnonQueue(const AnonQueue &) = delete;
	AnonQueue &operator=(const AnonQueue &) = delete;

	// On the receive thread: copies `m` in, waiting for room while open.
	void push(const ipcm::Message &m) noexcept;
	// Copies the oldest message out; false when there is none.
	bool pop(QueuedMessage &out) noexcept;
	// Wakes a push that waits for room; later pushes are dropped.
	void close() noexcept;

	int fd() const noexcept { return fd_; }
	size_t capacity() const noexcept { return slots_.size(); }
	// Messages dropped because they arrived while the queue was closing.
	uint64_t dropped() const noexcept;

private:
	mutable std::mutex mu_;
	std::condition_variable room_;
	std::vector<QueuedMessage> slots_;
	size_t head_ = 0, count_ = 0;
	bool closed_ = false;
	uint64_t dropped_ = 0;
	int fd_ = -1;
};

} // namespace ipcmpy

#endif // IPCM_PY_ANON_QUEUE_HPP
