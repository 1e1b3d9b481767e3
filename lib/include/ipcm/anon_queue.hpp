// SPDX-License-Identifier: MIT
/**
 * @file ipcm/anon_queue.hpp
 * @brief ipcm::AnonQueue, the anonymous channel on a descriptor: the receive
 * thread queues each message and an eventfd tells an event loop.
 */
#ifndef IPCM_ANON_QUEUE_HPP
#define IPCM_ANON_QUEUE_HPP

#include "ipcm/result.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "ipcm.h"
#include "ipcm/anon.hpp"
#include "ipcm/message.hpp"
#include "ipcm/port.hpp"

namespace ipcm
{

namespace detail
{

// A bounded queue with one producer (the receive thread) and one consumer
// (the loop), and an eventfd that is readable while the queue is not empty.
//
// The producer signals the eventfd when it fills an empty queue; the
// consumer clears it only when it finds the queue empty, then looks once
// more, so a message queued meanwhile is never left without a signal.
// Head and tail are sequentially consistent for that reason.
class MessageQueue
{
public:
	struct Slot {
		Message view;
		uint32_t pos;
	};

	// Everything allocated here, once; nullptr when the memory or the
	// eventfd cannot be had (errno tells which).
	static MessageQueue *make(std::size_t capacity) noexcept
	{
		std::size_t ring = 1;
		while (ring < capacity)
			ring <<= 1;
		Slot *slots = new (std::nothrow) Slot[ring];
		if (slots == nullptr) {
			errno = ENOMEM;
			return nullptr;
		}
		int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		if (efd < 0) {
			delete[] slots;
			return nullptr;
		}
		auto *q = new (std::nothrow) MessageQueue(slots, ring - 1, capacity, efd);
		if (q == nullptr) {
			::close(efd);
			delete[] slots;
			errno = ENOMEM;
		}
		return q;
	}

	MessageQueue(const MessageQueue &) = delete;
	MessageQueue &operator=(const MessageQueue &) = delete;
	// Returns the buffers still queued; the producer has stopped.
	~MessageQueue()
	{
		Slot s;
		while (pop(s))
			if (s.view.kind() == Kind::buffer)
				ipcm_release_buff_by_pos(static_cast<int>(s.pos));
		::close(efd_);
		delete[] slots_;
	}

	int fd() const noexcept { return efd_; }
	std::size_t capacity() const noexcept { return capacity_; }
	uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

	// The receive thread's handler: queues `m`, keeping its buffer, or drops
	// it when the queue is full (the receive thread then returns the
	// buffer).
	void push(const Message &m) noexcept
	{
		const std::size_t t = tail_.load(std::memory_order_relaxed);
		const std::size_t h = head_.load(std::memory_order_seq_cst);
		if (t - h >= capacity_) {
			dropped_.fetch_add(1, std::memory_order_relaxed);
			return;
		}
		uint32_t pos = 0;
		if (m.kind() == Kind::buffer) {
			const int kept = ipcm_anon_keep_buffer();
			if (kept < 0) {
				dropped_.fetch_add(1, std::memory_order_relaxed);
				return;
			}
			pos = static_cast<uint32_t>(kept);
		}
		slots_[t & mask_] = Slot{m, pos};
		tail_.store(t + 1, std::memory_order_seq_cst);
		if (head_.load(std::memory_order_seq_cst) == t)
			signal();
	}

	// The loop's side: the oldest message, or false when none waits.
	bool pop(Slot &out) noexcept
	{
		const std::size_t h = head_.load(std::memory_order_relaxed);
		if (tail_.load(std::memory_order_seq_cst) == h) {
			clear();
			if (tail_.load(std::memory_order_seq_cst) == h)
				return false;
		}
		out = slots_[h & mask_];
		head_.store(h + 1, std::memory_order_seq_cst);
		return true;
	}

private:
	MessageQueue(Slot *slots, std::size_t mask, std::size_t capacity, int efd) noexcept
	    : slots_(slots), mask_(mask), capacity_(capacity), efd_(efd)
	{
	}

	void signal() noexcept
	{
		const uint64_t one = 1;
		while (::write(efd_, &one, sizeof(one)) < 0 && errno == EINTR) {
		}
	}
	void clear() noexcept
	{
		uint64_t count = 0;
		while (::read(efd_, &count, sizeof(count)) < 0 && errno == EINTR) {
		}
	}

	Slot *slots_;
	std::size_t mask_;
	std::size_t capacity_;
	int efd_;
	std::atomic<uint64_t> dropped_{0};
	alignas(64) std::atomic<std::size_t> head_{0};
	alignas(64) std::atomic<std::size_t> tail_{0};
};

} // namespace detail

/**
 * @brief The anonymous channel for an event loop: the receive thread places
 * each accepted message in a bounded queue and signals an eventfd, which
 * the loop waits on with the rest of its descriptors.
 *
 * fd() is readable while messages wait; try_pop() takes the oldest, never
 * waiting, as a Received that owns its buffer (returned when it is
 * destroyed). A full queue drops the newest message: its buffer is returned
 * at once, the receive thread never waits, and dropped() counts it. After
 * the set-up nothing is allocated per message. One thread takes messages at
 * a time; sends go through channel() from any thread.
 */
class AnonQueue
{
public:
	/**
	 * @brief Opens the anonymous channel with the queue as its handler,
	 * which sees every message from the first on.
	 * @param port The open Port.
	 * @param capacity The most messages the queue holds, 1 or more.
	 * @return The queue; errc::invalid_argument for a capacity of 0,
	 * errc::no_memory, the eventfd's errno in std::system_category(), or
	 * the errors of AnonChannel::open().
	 */
	static Result<AnonQueue> open(Port &port, std::size_t capacity) noexcept
	{
		if (capacity == 0)
			return errc::invalid_argument;
		detail::MessageQueue *q = detail::MessageQueue::make(capacity);
		if (q == nullptr)
			return made_failure();
		Result<AnonChannel> ch = AnonChannel::open(port, Push{q});
		if (!ch) {
			delete q;
			return ch.error();
		}
		return AnonQueue(std::move(*ch), q);
	}

	/**
	 * @brief Makes the queue the handler of an open channel, in place of
	 * the one before; messages that arrived before went to that one.
	 * @param channel The open channel, taken over by the queue.
	 * @param capacity The most messages the queue holds, 1 or more.
	 * @return The queue; errc::invalid_argument for a capacity of 0,
	 * errc::not_open, errc::no_memory, the eventfd's errno in
	 * std::system_category().
	 */
	static Result<AnonQueue> open(AnonChannel &&channel, std::size_t capacity) noexcept
	{
		if (capacity == 0)
			return errc::invalid_argument;
		if (!channel.is_open())
			return errc::not_open;
		detail::MessageQueue *q = detail::MessageQueue::make(capacity);
		if (q == nullptr)
			return made_failure();
		Result<void> on = channel.on_message(Push{q});
		if (!on) {
			delete q;
			return on.error();
		}
		return AnonQueue(std::move(channel), q);
	}

	/// Takes over @p o's channel and queue. @param o Left closed.
	AnonQueue(AnonQueue &&o) noexcept
	    : channel_(std::move(o.channel_)), queue_(std::exchange(o.queue_, nullptr))
	{
	}
	/**
	 * @brief Closes this queue, then takes over @p o's.
	 * @param o Left closed.
	 * @return This owner.
	 */
	AnonQueue &operator=(AnonQueue &&o) noexcept
	{
		if (this != &o) {
			close();
			channel_ = std::move(o.channel_);
			queue_ = std::exchange(o.queue_, nullptr);
		}
		return *this;
	}
	AnonQueue(const AnonQueue &) = delete;
	AnonQueue &operator=(const AnonQueue &) = delete;
	/// close().
	~AnonQueue() { close(); }

	/// Closes the channel (joining the receive thread), returns the buffers
	/// of the messages still queued and closes the eventfd.
	void close() noexcept
	{
		channel_.close();
		delete std::exchange(queue_, nullptr);
	}

	/// @return True until closed.
	bool is_open() const noexcept { return queue_ != nullptr; }

	/**
	 * @brief The eventfd, readable while messages wait: for poll, epoll,
	 * asio, libuv, sd-event or GLib. Never read it yourself; try_pop()
	 * clears it when it finds the queue empty.
	 * @return The descriptor; -1 once closed.
	 */
	int fd() const noexcept { return queue_ != nullptr ? queue_->fd() : -1; }

	/**
	 * @brief The oldest queued message, never waiting. Call it until it
	 * gives errc::would_block after each wake-up, in edge- and
	 * level-triggered loops alike.
	 * @return The message, which owns its buffer; errc::would_block when
	 * none waits, errc::not_open once closed.
	 */
	Result<Received> try_pop() noexcept
	{
		if (queue_ == nullptr)
			return errc::not_open;
		detail::MessageQueue::Slot s;
		if (!queue_->pop(s))
			return errc::would_block;
		return Received(s.view, s.pos);
	}

	/// @return The messages dropped because the queue was full.
	uint64_t dropped() const noexcept { return queue_ != nullptr ? queue_->dropped() : 0; }
	/// @return The most messages the queue holds; 0 once closed.
	std::size_t capacity() const noexcept { return queue_ != nullptr ? queue_->capacity() : 0; }

	/// @return The channel, for its sends.
	AnonChannel &channel() noexcept { return channel_; }

private:
	// The handler the channel runs on its receive thread.
	struct Push {
		detail::MessageQueue *queue;
		void operator()(const Message &m) const noexcept { queue->push(m); }
	};

	AnonQueue(AnonChannel &&channel, detail::MessageQueue *queue) noexcept
	    : channel_(std::move(channel)), queue_(queue)
	{
	}

	static std::error_code made_failure() noexcept
	{
		if (errno == ENOMEM)
			return make_error_code(errc::no_memory);
		return {errno, std::system_category()};
	}

	AnonChannel channel_;
	detail::MessageQueue *queue_ = nullptr;
};

} // namespace ipcm

#endif // IPCM_ANON_QUEUE_HPP
