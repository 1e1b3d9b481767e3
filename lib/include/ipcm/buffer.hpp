// SPDX-License-Identifier: MIT
/**
 * @file ipcm/buffer.hpp
 * @brief ipcm::Buffer, the owner of one pool buffer, and ipcm::SendResult,
 * what a send of it gives.
 */
#ifndef IPCM_BUFFER_HPP
#define IPCM_BUFFER_HPP

#include "ipcm/result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "ipcm.h"

namespace ipcm
{

class AnonChannel;
class MsgChannel;

/**
 * @brief Owner of one pool buffer.
 *
 * Returned to the pool by the destructor or reset(), unless it was handed
 * over: sent (the receiving side returns it) or detach()ed.
 */
class Buffer
{
public:
	/// An owner of nothing.
	Buffer() noexcept = default;
	/// Takes over @p o's buffer. @param o Left empty.
	Buffer(Buffer &&o) noexcept
	    : data_(std::exchange(o.data_, nullptr)), pos_(o.pos_), size_(o.size_)
	{
	}
	/**
	 * @brief Returns the buffer held, then takes over @p o's.
	 * @param o Left empty.
	 * @return This owner.
	 */
	Buffer &operator=(Buffer &&o) noexcept
	{
		if (this != &o) {
			reset();
			data_ = std::exchange(o.data_, nullptr);
			pos_ = o.pos_;
			size_ = o.size_;
		}
		return *this;
	}
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	/// Returns the buffer held, if any.
	~Buffer() { reset(); }

	/// @return True while it holds a buffer.
	explicit operator bool() const noexcept { return data_ != nullptr; }
	/// @return The buffer's bytes in the pool; empty when it holds none.
	std::span<std::byte> data() const noexcept { return {data_, data_ ? size_ : 0}; }
	/// @return The buffer's size in bytes; 0 when it holds none.
	std::size_t size() const noexcept { return data_ ? size_ : 0; }
	/// @return The pool position of the buffer.
	uint32_t pos() const noexcept { return pos_; }

	/// Returns the buffer to the pool now.
	void reset() noexcept
	{
		if (data_ != nullptr) {
			data_ = nullptr;
			ipcm_release_buff_by_pos(static_cast<int>(pos_));
		}
	}
	/**
	 * @brief Gives up ownership without returning the buffer; the caller
	 * returns it (ipcm_release_buff_by_pos() with the position) or hands it
	 * on.
	 * @return The buffer's pool position.
	 */
	uint32_t detach() noexcept
	{
		data_ = nullptr;
		return pos_;
	}

	/**
	 * @brief Takes a buffer from the pool.
	 * @param size Its size in bytes, at most IPCM_MSG_LEN_MAX.
	 * @return The owner of the buffer; errc::invalid_argument for a size
	 * too large, errc::no_buffer when the pool has none.
	 */
	static Result<Buffer> take(std::size_t size) noexcept
	{
		if (size > IPCM_MSG_LEN_MAX)
			return errc::invalid_argument;
		int pos = ipcm_get_buff_to_pos(static_cast<int>(size));
		if (pos < 0)
			return errc::no_buffer;
		return Buffer(
		    static_cast<std::byte *>(ipcm_pos_to_addr(static_cast<uint32_t>(pos))),
		    static_cast<uint32_t>(pos), static_cast<uint32_t>(size));
	}

private:
	friend class AnonChannel;
	friend class MsgChannel;

	Buffer(std::byte *data, uint32_t pos, uint32_t size) noexcept
	    : data_(data), pos_(pos), size_(size)
	{
	}

	// A buffer message for `port` and `msg_id` of the whole buffer, with the
	// payload flushed from the cache; or why it cannot be sent (the flush
	// refused, the position not packable), and then nothing may be sent.
	Result<MsgData> pack(uint8_t port, uint8_t msg_id) const noexcept
	{
		MsgData m;
		std::memset(&m, 0, sizeof(m));
		m.port_id = port;
		m.msg_id = msg_id & 0x7fu;
		m.func_type = 0;
		int rc = ipcm_data_packed(data_, static_cast<int>(size_), &m);
		if (rc < 0)
			return detail::failure(rc);
		return m;
	}

	std::byte *data_ = nullptr;
	uint32_t pos_ = 0;
	uint32_t size_ = 0;
};

/**
 * @brief What a send of a Buffer gives: success, with the buffer now the
 * receiving side's; or the error, with the buffer still the caller's in
 * buffer().
 */
class [[nodiscard]] SendResult : public Result<void>
{
public:
	/// A successful send.
	SendResult() noexcept = default;
	/**
	 * @brief A failed send.
	 * @param error Why it failed.
	 * @param unsent The buffer, given back to the caller.
	 */
	SendResult(std::error_code error, Buffer &&unsent) noexcept
	    : Result<void>(error), buffer_(std::move(unsent))
	{
	}

	/// @return The buffer that was not sent; empty after a successful send.
	Buffer &buffer() noexcept { return buffer_; }

private:
	Buffer buffer_;
};

} // namespace ipcm

#endif // IPCM_BUFFER_HPP
