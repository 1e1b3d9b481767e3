// SPDX-License-Identifier: MIT
/**
 * @file ipcm/msg.hpp
 * @brief ipcm::MsgChannel, the message channel: whole descriptors (read()
 * gives an owned ipcm::Received), the piecewise Reader, fd() and read_for().
 */
#ifndef IPCM_MSG_HPP
#define IPCM_MSG_HPP

#include "ipcm/result.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "ipcm.h"
#include "ipcm/buffer.hpp"
#include "ipcm/message.hpp"
#include "ipcm/port.hpp"

namespace ipcm
{

namespace detail
{

// Waits until `fd` is readable; timed_out when `timeout` passes first. A
// negative timeout waits without end.
inline Result<void> wait_readable(int fd, std::chrono::milliseconds timeout) noexcept
{
	using clock = std::chrono::steady_clock;
	const bool forever = timeout.count() < 0;
	const clock::time_point end = clock::now() + (forever ? timeout.zero() : timeout);
	for (;;) {
		int ms = -1;
		if (!forever) {
			auto left =
			    std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
			ms = left.count() < 0           ? 0
			     : left.count() > INT32_MAX ? INT32_MAX
			                                : static_cast<int>(left.count());
		}
		struct pollfd p = {fd, POLLIN, 0};
		int rc = poll(&p, 1, ms);
		if (rc > 0)
			return {};
		if (rc == 0)
			return errc::timed_out;
		if (errno != EINTR)
			return std::error_code(errno, std::system_category());
	}
}

// Whether `fd` is readable now, without waiting: would_block when it is not.
inline Result<void> poll_readable(int fd) noexcept
{
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		int rc = poll(&p, 1, 0);
		if (rc > 0)
			return {};
		if (rc == 0)
			return errc::would_block;
		if (errno != EINTR)
			return std::error_code(errno, std::system_category());
	}
}

} // namespace detail

/**
 * @brief One result of the piecewise reader: a parameter, or a piece of a
 * payload (payload() is the piece) with remaining() bytes of it still to
 * come.
 */
class Piece : public Message
{
public:
	/// @return The bytes of the payload still to come after this piece.
	uint32_t remaining() const noexcept { return remaining_; }

private:
	friend class MsgChannel;
	uint32_t remaining_ = 0;
};

/// @brief The message channel on /dev/ipcm.
class MsgChannel
{
public:
	/**
	 * @brief Opens the channel.
	 * @param port The open Port.
	 * @return The channel; errc::not_open (the Port is closed), errc::busy,
	 * the open's errno in std::system_category() when a node cannot be
	 * opened (ENOENT, EACCES, ...), errc::refused.
	 */
	static Result<MsgChannel> open(Port &port) noexcept
	{
		int rc = detail::ChannelLease::open(port, detail::Unit::msg, ipcm_msg_init);
		if (rc < 0)
			return detail::open_failure(rc);
		return MsgChannel(rc);
	}

	/// Takes over @p o's channel. @param o Left closed.
	MsgChannel(MsgChannel &&o) noexcept : fd_(std::exchange(o.fd_, -1))
	{
		lease_.take(std::move(o.lease_));
	}
	/**
	 * @brief Closes this channel, then takes over @p o's.
	 * @param o Left closed.
	 * @return This owner.
	 */
	MsgChannel &operator=(MsgChannel &&o) noexcept
	{
		if (this != &o) {
			close();
			lease_.take(std::move(o.lease_));
			fd_ = std::exchange(o.fd_, -1);
		}
		return *this;
	}
	MsgChannel(const MsgChannel &) = delete;
	MsgChannel &operator=(const MsgChannel &) = delete;
	/// close().
	~MsgChannel() { close(); }

	/// Closes the node; the reader's held buffer goes back to the pool.
	void close() noexcept
	{
		if (lease_.end(ipcm_msg_uninit))
			fd_ = -1;
	}

	/// @return True until closed.
	bool is_open() const noexcept { return lease_.live(); }

	/**
	 * @brief The node's descriptor, readable while a descriptor waits: for
	 * poll, epoll, asio or libuv.
	 * @return The descriptor; -1 once closed.
	 */
	int fd() const noexcept { return fd_; }

	/**
	 * @brief Sends @p buffer whole; on success the receiving side owns it.
	 * @param port The destination port.
	 * @param msg_id The message identifier (its low 7 bits).
	 * @param buffer The buffer to send.
	 * @return Success; or the error with the buffer given back, nothing
	 * sent: errc::invalid_argument (an empty buffer, a position that cannot
	 * be packed), errc::not_open, errc::refused (the flush or the write
	 * refused).
	 */
	SendResult write(uint8_t port, uint8_t msg_id, Buffer &&buffer) noexcept
	{
		if (!buffer)
			return {errc::invalid_argument, std::move(buffer)};
		Result<MsgData> m = buffer.pack(port, msg_id);
		if (!m)
			return {m.error(), std::move(buffer)};
		int rc = ipcm_msg_write_msg(&*m);
		if (rc < 0)
			return {detail::failure(rc), std::move(buffer)};
		buffer.detach();
		return {};
	}

	/**
	 * @brief Sends a ready-made descriptor.
	 * @param msg The descriptor.
	 * @return Success; errc::not_open, errc::refused.
	 */
	Result<void> write(const MsgData &msg) noexcept
	{
		int rc = ipcm_msg_write_msg(&msg);
		return rc < 0 ? Result<void>(detail::failure(rc)) : Result<void>();
	}

	/**
	 * @brief Sends a parameter message.
	 * @param port The destination port.
	 * @param msg_id The message identifier (its low 7 bits).
	 * @param value The parameter.
	 * @return Success; errc::not_open, errc::refused.
	 */
	Result<void> write_param(uint8_t port, uint8_t msg_id, uint32_t value) noexcept
	{
		return write(ipcm_param_msg(port, msg_id, value));
	}

	/**
	 * @brief Reads the next descriptor, waiting as the driver's read does:
	 * on a descriptor made non-blocking, an empty queue gives
	 * errc::would_block.
	 *
	 * A buffer message's payload is invalidated in the cache and owned by
	 * the result.
	 * @return The message; errc::not_open, errc::would_block,
	 * errc::refused, errc::short_transfer.
	 */
	Result<Received> read() noexcept
	{
		MsgData d;
		int rc = ipcm_msg_read_msg(&d);
		if (rc < 0)
			return detail::read_failure(rc);
		if (rc != static_cast<int>(sizeof(d)))
			return errc::short_transfer;
		return Received(d);
	}

	/**
	 * @brief read(), after waiting at most @p timeout for a descriptor.
	 * @param timeout The longest wait; a negative one waits without end.
	 * @return The message; the errors of read(), errc::timed_out, and a
	 * failed poll's errno in std::system_category().
	 */
	Result<Received> read_for(std::chrono::milliseconds timeout) noexcept
	{
		if (!is_open())
			return errc::not_open;
		Result<void> ready = detail::wait_readable(fd_, timeout);
		if (!ready)
			return ready.error();
		return read();
	}

	/**
	 * @brief read() if a descriptor waits; never waits, whatever the
	 * descriptor's flags (a poll with a zero timeout, then the read).
	 *
	 * Drains the queue after one readiness event of an edge-triggered
	 * loop: call it until it gives errc::would_block.
	 * @return The message; errc::would_block when nothing is queued, the
	 * errors of read(), and a failed poll's errno in
	 * std::system_category().
	 */
	Result<Received> try_read() noexcept
	{
		if (!is_open())
			return errc::not_open;
		Result<void> ready = detail::poll_readable(fd_);
		if (!ready)
			return ready.error();
		return read();
	}

	/**
	 * @brief The piecewise reader (ipcm_msg_read_data()): payloads handed
	 * out in place in pieces of at most a given length.
	 *
	 * A piece stays valid until the reader takes the next buffer message or
	 * the channel closes; the reader returns each buffer itself. One Reader
	 * at a time, on one thread.
	 */
	class Reader
	{
	public:
		/**
		 * @brief The next piece of the current payload, or else the next
		 * descriptor.
		 * @param max The longest piece.
		 * @return The piece; errc::not_open, errc::refused,
		 * errc::short_transfer.
		 */
		Result<Piece> next(uint32_t max = IPCM_MSG_LEN_MAX) noexcept
		{
			uintptr_t slot = 0;
			int n = ipcm_msg_read_data(&slot, max);
			if (n < 0)
				return detail::read_failure(n);
			MsgReadInfo info;
			int rc = ipcm_msg_read_info(&info);
			if (rc < 0)
				return detail::failure(rc);
			Piece p;
			p.port_ = info.port_id;
			p.id_ = info.msg_id;
			p.kind_ = static_cast<Kind>(info.func_type);
			p.remaining_ = info.remain_len;
			if (info.func_type)
				p.param_ = static_cast<uint32_t>(slot);
			else
				p.payload_ = {reinterpret_cast<const std::byte *>(slot),
				              static_cast<std::size_t>(n)};
			return p;
		}

		/**
		 * @brief next(), after waiting at most @p timeout when a new
		 * descriptor is needed.
		 * @param timeout The longest wait; a negative one waits without
		 * end.
		 * @param max The longest piece.
		 * @return The piece; the errors of next(), and errc::timed_out.
		 */
		Result<Piece> next_for(std::chrono::milliseconds timeout,
		                       uint32_t max = IPCM_MSG_LEN_MAX) noexcept
		{
			if (!channel_->is_open())
				return errc::not_open;
			if (needs_descriptor()) {
				Result<void> ready = detail::wait_readable(channel_->fd_, timeout);
				if (!ready)
					return ready.error();
			}
			return next(max);
		}

		/**
		 * @brief next() without waiting: the next piece of the current
		 * payload, or the next descriptor if one is queued (a poll with
		 * a zero timeout, then the read), whatever the descriptor's
		 * flags.
		 * @param max The longest piece.
		 * @return The piece; errc::would_block when a new descriptor is
		 * needed and none is queued, the errors of next().
		 */
		Result<Piece> try_next(uint32_t max = IPCM_MSG_LEN_MAX) noexcept
		{
			if (!channel_->is_open())
				return errc::not_open;
			if (needs_descriptor()) {
				Result<void> ready = detail::poll_readable(channel_->fd_);
				if (!ready)
					return ready.error();
			}
			return next(max);
		}

	private:
		friend class MsgChannel;
		explicit Reader(MsgChannel &ch) noexcept : channel_(&ch) {}

		// True when no payload is being handed out: the next piece comes
		// with a new descriptor.
		static bool needs_descriptor() noexcept
		{
			MsgReadInfo info;
			return ipcm_msg_read_info(&info) != 0 || info.remain_len == 0;
		}

		MsgChannel *channel_;
	};

	/// @return The piecewise reader of this channel.
	Reader reader() noexcept { return Reader(*this); }

private:
	explicit MsgChannel(int fd) noexcept : lease_(detail::Unit::msg), fd_(fd) {}

	detail::ChannelLease lease_;
	int fd_ = -1;
};

} // namespace ipcm

#endif // IPCM_MSG_HPP
