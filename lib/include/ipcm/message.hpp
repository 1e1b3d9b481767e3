// SPDX-License-Identifier: MIT
/**
 * @file ipcm/message.hpp
 * @brief ipcm::Message, the view of one received descriptor, and
 * ipcm::Received, a message that owns its buffer.
 */
#ifndef IPCM_MESSAGE_HPP
#define IPCM_MESSAGE_HPP

#include "ipcm/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "ipcm.h"

namespace ipcm
{

/// What a descriptor carries.
enum class Kind : uint8_t {
	buffer = 0, ///< The position and length of a payload in the pool.
	param = 1,  ///< A 32-bit parameter in the descriptor itself.
};

/**
 * @brief A view of one received descriptor: its port, id and kind, and
 * either the parameter or the payload in place in the pool.
 *
 * How long the payload stays valid is said by whoever hands the view out.
 */
class Message
{
public:
	/// An empty view: port 0, id 0, an empty payload.
	Message() noexcept = default;

	/// @return The port the descriptor came from.
	uint8_t port() const noexcept { return port_; }
	/// @return The message identifier, 0..127.
	uint8_t id() const noexcept { return id_; }
	/// @return What the descriptor carries.
	Kind kind() const noexcept { return kind_; }
	/// @return True for a parameter message.
	bool is_param() const noexcept { return kind_ == Kind::param; }
	/// @return The parameter of a parameter message; 0 for a buffer message.
	uint32_t param() const noexcept { return param_; }
	/// @return The payload of a buffer message; empty for a parameter message.
	std::span<const std::byte> payload() const noexcept { return payload_; }

	/**
	 * @brief The view of a message handed to an anonymous handler.
	 * @param m The C record of the message.
	 * @return Its view; the payload is as valid as @p m's.
	 */
	static Message from(const AnonMsg &m) noexcept
	{
		Message v;
		v.port_ = m.port_id;
		v.id_ = m.msg_id;
		v.kind_ = static_cast<Kind>(m.data_type);
		if (m.data_type)
			v.param_ = static_cast<uint32_t>(m.data);
		else
			v.payload_ = {reinterpret_cast<const std::byte *>(m.data), m.len};
		return v;
	}

protected:
	uint8_t port_ = 0;                   ///< The port.
	uint8_t id_ = 0;                     ///< The message identifier.
	Kind kind_ = Kind::buffer;           ///< What the descriptor carries.
	uint32_t param_ = 0;                 ///< The parameter, or 0.
	std::span<const std::byte> payload_; ///< The payload, or empty.
};

class MsgChannel;
class AnonQueue;

/**
 * @brief A message that owns its buffer: a descriptor read whole from the
 * message channel, or a message taken from an AnonQueue.
 *
 * A buffer message's buffer belongs to it and goes back to the pool when it
 * is destroyed, whether the payload was read or not.
 */
class Received : public Message
{
public:
	/// Takes over @p o's message and buffer. @param o Left empty.
	Received(Received &&o) noexcept
	    : Message(std::exchange(static_cast<Message &>(o), Message())),
	      holds_(std::exchange(o.holds_, false)), pos_(o.pos_)
	{
	}
	/**
	 * @brief Returns the buffer held, then takes over @p o's message.
	 * @param o Left empty.
	 * @return This owner.
	 */
	Received &operator=(Received &&o) noexcept
	{
		if (this != &o) {
			reset();
			static_cast<Message &>(*this) =
			    std::exchange(static_cast<Message &>(o), Message());
			holds_ = std::exchange(o.holds_, false);
			pos_ = o.pos_;
		}
		return *this;
	}
	Received(const Received &) = delete;
	Received &operator=(const Received &) = delete;
	/// reset().
	~Received() { reset(); }

	/// Returns the buffer to the pool now; the payload view becomes empty.
	void reset() noexcept
	{
		payload_ = {};
		if (std::exchange(holds_, false))
			ipcm_release_buff_by_pos(static_cast<int>(pos_));
	}

private:
	friend class MsgChannel;
	friend class AnonQueue;

	// A message whose buffer, if any, lies at `pos`; the payload is valid.
	Received(const Message &view, uint32_t pos) noexcept
	    : Message(view), holds_(view.kind() == Kind::buffer), pos_(pos)
	{
	}

	// A descriptor read whole: its payload is invalidated in the cache.
	explicit Received(const MsgData &d) noexcept
	{
		port_ = d.port_id;
		id_ = d.msg_id;
		kind_ = static_cast<Kind>(d.func_type);
		if (d.func_type) {
			param_ = d.param;
		} else {
			void *addr = ipcm_pos_to_addr(d.pos);
			ipcm_inv_data(addr, static_cast<int>(d.len));
			payload_ = {static_cast<const std::byte *>(addr), d.len};
			holds_ = true;
			pos_ = d.pos;
		}
	}

	bool holds_ = false;
	uint32_t pos_ = 0;
};

} // namespace ipcm

#endif // IPCM_MESSAGE_HPP
