// SPDX-License-Identifier: MIT
/**
 * @file ipcm/message.hpp
 * @brief ipcm::Message, the view of one received descriptor.
 */
#ifndef IPCM_MESSAGE_HPP
#define IPCM_MESSAGE_HPP

#include "ipcm/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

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

} // namespace ipcm

#endif // IPCM_MESSAGE_HPP
