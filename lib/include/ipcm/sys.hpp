// SPDX-License-Identifier: MIT
/**
 * @file ipcm/sys.hpp
 * @brief ipcm::SysChannel, the system channel: system information and the
 * companion core's log text.
 */
#ifndef IPCM_SYS_HPP
#define IPCM_SYS_HPP

#include "ipcm/result.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "ipcm.h"
#include "ipcm/port.hpp"

namespace ipcm
{

/// @brief The system channel.
class SysChannel
{
public:
	/**
	 * @brief Opens the channel.
	 * @param port The open Port.
	 * @return The channel; errc::not_open (the Port is closed), errc::busy,
	 * the open's errno in std::system_category() when the node cannot be
	 * opened (ENOENT, EACCES, ...), errc::refused.
	 */
	static Result<SysChannel> open(Port &port) noexcept
	{
		int rc = detail::ChannelLease::open(port, detail::Unit::sys, ipcm_sys_init);
		if (rc < 0)
			return detail::open_failure(rc);
		return SysChannel();
	}

	/// Takes over @p o's channel. @param o Left closed.
	SysChannel(SysChannel &&o) noexcept { lease_.take(std::move(o.lease_)); }
	/**
	 * @brief Closes this channel, then takes over @p o's.
	 * @param o Left closed.
	 * @return This owner.
	 */
	SysChannel &operator=(SysChannel &&o) noexcept
	{
		if (this != &o) {
			close();
			lease_.take(std::move(o.lease_));
		}
		return *this;
	}
	SysChannel(const SysChannel &) = delete;
	SysChannel &operator=(const SysChannel &) = delete;
	/// close().
	~SysChannel() { close(); }

	/// Closes the node.
	void close() noexcept { lease_.end(ipcm_sys_uninit); }
	/// @return True until closed.
	bool is_open() const noexcept { return lease_.live(); }

	/**
	 * @brief Asks the driver for system information.
	 * @return Success; errc::not_open, errc::refused.
	 */
	Result<void> sysinfo() noexcept
	{
		if (!is_open())
			return errc::not_open;
		int rc = ipcm_msg_sys_get_sysinfo();
		return rc == 0 ? Result<void>() : Result<void>(detail::failure(rc < 0 ? rc : -1));
	}

	/**
	 * @brief The companion core's log text, in place in its window.
	 * @param max The longest text returned.
	 * @return The text up to the first zero byte, at most @p max bytes;
	 * errc::not_open, errc::refused, errc::bad_address (the log buffer
	 * lies outside the window).
	 */
	Result<std::string_view> log_buffer(std::size_t max = 4096) noexcept
	{
		if (!is_open())
			return errc::not_open;
		void *text = nullptr;
		int rc = ipcm_msg_sys_get_log(&text);
		if (rc != 0)
			return detail::failure(rc < 0 ? rc : -1);
		if (text == nullptr)
			return errc::bad_address;
		const char *s = static_cast<const char *>(text);
		return std::string_view(s, strnlen(s, max));
	}

private:
	SysChannel() noexcept : lease_(detail::Unit::sys) {}

	detail::ChannelLease lease_;
};

} // namespace ipcm

#endif // IPCM_SYS_HPP
