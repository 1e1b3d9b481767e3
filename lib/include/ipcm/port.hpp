// SPDX-License-Identifier: MIT
/**
 * @file ipcm/port.hpp
 * @brief ipcm::Port, the owner of the port core's set-up, on the library's
 * process-wide account that keeps each part of the library set up at most
 * once.
 *
 * Channels are opened from a Port. The port core stays set up until the
 * Port and every channel opened from it are gone, whatever the order of
 * their destruction. Buffers and received messages are views into the
 * mapped pool: they must not outlive the port core.
 */
#ifndef IPCM_PORT_HPP
#define IPCM_PORT_HPP

#include "ipcm/result.hpp"

#include <cstddef>
#include <utility>

#include "ipcm.h"
#include "ipcm/buffer.hpp"

namespace ipcm
{

namespace detail
{

// Each part of the library is set up at most once per process, and the port
// core stays up while anything uses it. The account is the library's
// (ipcm_claim_unit(), ipcm_port_use()), not this header's: every shared
// object that compiles this header shares it.
enum class Unit : int {
	port = IPCM_UNIT_PORT,
	anon = IPCM_UNIT_ANON,
	msg = IPCM_UNIT_MSG,
	sys = IPCM_UNIT_SYS,
};

inline bool claim(Unit u) noexcept
{
	return ipcm_claim_unit(static_cast<int>(u)) == 0;
}

inline void unclaim(Unit u) noexcept
{
	ipcm_unclaim_unit(static_cast<int>(u));
}

// Claims `u` and runs `init`; the claim is kept when `init` succeeds.
template <class Init> int open_unit(Unit u, Init init) noexcept
{
	if (!claim(u))
		return -EBUSY;
	int rc = init();
	if (rc < 0)
		unclaim(u);
	return rc;
}

inline void port_use() noexcept
{
	ipcm_port_use();
}

// The last user tears the port core down.
inline void port_unuse() noexcept
{
	ipcm_port_unuse();
}

} // namespace detail

/**
 * @brief Owner of the port core's set-up (the core node and the mapped
 * window).
 *
 * One live Port per process: a second open() is refused with errc::busy.
 */
class Port
{
public:
	/**
	 * @brief Sets the port core up (ipcm_port_common_init()).
	 * @return The owner; errc::busy when a Port is live, the open's errno
	 * in std::system_category() when a node cannot be opened (ENOENT,
	 * EACCES, ...), errc::refused when the driver refused a request.
	 */
	static Result<Port> open() noexcept
	{
		int rc = detail::open_unit(detail::Unit::port, ipcm_port_common_init);
		if (rc < 0)
			return detail::open_failure(rc);
		detail::port_use();
		return Port(rc);
	}

	/// Takes over @p o's set-up. @param o Left closed.
	Port(Port &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
	/**
	 * @brief Closes this owner, then takes over @p o's set-up.
	 * @param o Left closed.
	 * @return This owner.
	 */
	Port &operator=(Port &&o) noexcept
	{
		if (this != &o) {
			close();
			fd_ = std::exchange(o.fd_, -1);
		}
		return *this;
	}
	Port(const Port &) = delete;
	Port &operator=(const Port &) = delete;
	/// close().
	~Port() { close(); }

	/// Ends this owner. The port core is torn down once the channels opened
	/// from it are closed too.
	void close() noexcept
	{
		if (std::exchange(fd_, -1) >= 0)
			detail::port_unuse();
	}

	/// @return True until closed.
	bool is_open() const noexcept { return fd_ >= 0; }
	/// @return The descriptor of the core node; -1 once closed.
	int fd() const noexcept { return fd_; }

	/**
	 * @brief A pool buffer: Buffer::take().
	 * @param size Its size in bytes, at most IPCM_MSG_LEN_MAX.
	 * @return The owner of the buffer; errc::not_open once closed, or the
	 * errors of Buffer::take().
	 */
	Result<Buffer> buffer(std::size_t size) const noexcept
	{
		if (!is_open())
			return errc::not_open;
		return Buffer::take(size);
	}

private:
	explicit Port(int fd) noexcept : fd_(fd) {}

	int fd_ = -1;
};

namespace detail
{

// The open state that every channel shares: its unit's claim and a use of
// the port core, both given up by end().
class ChannelLease
{
public:
	ChannelLease() noexcept = default;
	ChannelLease(ChannelLease &&o) noexcept
	    : unit_(o.unit_), live_(std::exchange(o.live_, false))
	{
	}
	ChannelLease &operator=(ChannelLease &&o) noexcept = delete;

	// Opens `u` with `init` on an open Port; the C result on failure.
	template <class Init> static int open(const Port &port, Unit u, Init init) noexcept
	{
		if (!port.is_open())
			return -EBADF;
		int rc = open_unit(u, init);
		if (rc >= 0)
			port_use();
		return rc;
	}
	explicit ChannelLease(Unit u) noexcept : unit_(u), live_(true) {}

	bool live() const noexcept { return live_; }
	// True once, for the owner that closes the channel; `uninit` runs
	// before the claim and the port core are given up.
	template <class Uninit> bool end(Uninit uninit) noexcept
	{
		if (!std::exchange(live_, false))
			return false;
		uninit();
		unclaim(unit_);
		port_unuse();
		return true;
	}
	void take(ChannelLease &&o) noexcept
	{
		unit_ = o.unit_;
		live_ = std::exchange(o.live_, false);
	}

private:
	Unit unit_ = Unit::port;
	bool live_ = false;
};

} // namespace detail

} // namespace ipcm

#endif // IPCM_PORT_HPP
