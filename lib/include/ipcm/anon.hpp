// SPDX-License-Identifier: MIT
/**
 * @file ipcm/anon.hpp
 * @brief ipcm::AnonChannel, the anonymous channel: sends to ports 2..254 and
 * one handler, any callable, run on the receive thread.
 */
#ifndef IPCM_ANON_HPP
#define IPCM_ANON_HPP

#include "ipcm/result.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "ipcm.h"
#include "ipcm/buffer.hpp"
#include "ipcm/message.hpp"
#include "ipcm/port.hpp"

namespace ipcm
{

namespace detail
{

// A handler stored for the receive thread; older registrations stay until
// the channel closes, since the thread may still be running one of them.
struct HandlerBase {
	HandlerBase *older = nullptr;
	// The receive thread, known once it has called the handler.
	pthread_t caller{};
	std::atomic<bool> called{false};

	[[gnu::noinline, gnu::cold]] void note_caller() noexcept
	{
		caller = pthread_self();
		called.store(true, std::memory_order_release);
	}
	bool called_by_this_thread() const noexcept
	{
		return called.load(std::memory_order_acquire) &&
		       pthread_equal(caller, pthread_self());
	}
	virtual ~HandlerBase() = default;
};

template <class F> struct HandlerOf final : HandlerBase {
	explicit HandlerOf(F &&fn) : f(std::move(fn)) {}
	explicit HandlerOf(const F &fn) : f(fn) {}

	// Registered with the C library, with the HandlerOf as its user data.
	static int call(uintptr_t user_data, const AnonMsg *msg) noexcept
	{
		auto *h = reinterpret_cast<HandlerOf *>(user_data);
		if (!h->called.load(std::memory_order_relaxed)) [[unlikely]]
			h->note_caller();
		static_cast<void>(h->f(Message::from(*msg)));
		return 0;
	}

	F f;
};

// Stands registered once the channel's handlers are freed.
inline int drop_message(uintptr_t, const AnonMsg *)
{
	return 0;
}

} // namespace detail

/**
 * @brief The anonymous channel: sends to ports 2..254 and one handler for
 * what arrives, run on the library's receive thread one message at a time.
 *
 * The destructor stops and joins that thread; a handler that runs meanwhile
 * is waited for. Destroying the channel from inside its own handler is a
 * programming error and aborts.
 */
class AnonChannel
{
public:
	/**
	 * @brief Opens the channel without a handler: what arrives before one
	 * is registered is refused by the receive thread.
	 * @param port The open Port.
	 * @return The channel; errc::not_open (the Port is closed), errc::busy,
	 * the open's errno in std::system_category() when the node cannot be
	 * opened (ENOENT, EACCES, ...), errc::refused.
	 */
	static Result<AnonChannel> open(Port &port) noexcept
	{
		int rc = detail::ChannelLease::open(port, detail::Unit::anon, ipcm_anon_init);
		if (rc < 0)
			return detail::open_failure(rc);
		return AnonChannel();
	}

	/**
	 * @brief Opens the channel with @p handler registered first, so that it
	 * sees every message from the first on.
	 * @tparam F Any callable taking `const Message &`.
	 * @param port The open Port.
	 * @param handler Stored with one allocation, run on the receive thread.
	 * @return The channel; the errors of open(Port&), and errc::no_memory.
	 */
	template <class F> static Result<AnonChannel> open(Port &port, F &&handler) noexcept
	{
		using Handler = detail::HandlerOf<std::decay_t<F>>;
		Handler *h = make_handler(std::forward<F>(handler));
		if (h == nullptr)
			return errc::no_memory;
		int rc = detail::ChannelLease::open(port, detail::Unit::anon, [h] {
			ipcm_anon_register_handle(Handler::call, reinterpret_cast<uintptr_t>(h));
			int init_rc = ipcm_anon_init();
			if (init_rc < 0)
				ipcm_anon_register_handle(detail::drop_message, 0);
			return init_rc;
		});
		if (rc < 0) {
			delete h;
			return detail::open_failure(rc);
		}
		AnonChannel ch;
		ch.handlers_ = h;
		return ch;
	}

	/// Takes over @p o's channel. @param o Left closed.
	AnonChannel(AnonChannel &&o) noexcept : handlers_(std::exchange(o.handlers_, nullptr))
	{
		lease_.take(std::move(o.lease_));
	}
	/**
	 * @brief Closes this channel, then takes over @p o's.
	 * @param o Left closed.
	 * @return This owner.
	 */
	AnonChannel &operator=(AnonChannel &&o) noexcept
	{
		if (this != &o) {
			close();
			lease_.take(std::move(o.lease_));
			handlers_ = std::exchange(o.handlers_, nullptr);
		}
		return *this;
	}
	AnonChannel(const AnonChannel &) = delete;
	AnonChannel &operator=(const AnonChannel &) = delete;
	/// close().
	~AnonChannel() { close(); }

	/// Stops the receive thread (waiting for a handler that runs), closes
	/// the node and frees the handlers.
	void close() noexcept
	{
		if (!lease_.live())
			return;
		for (const detail::HandlerBase *h = handlers_; h != nullptr; h = h->older)
			if (h->called_by_this_thread())
				detail::die("AnonChannel closed from its own handler");
		lease_.end([this] {
			ipcm_anon_uninit();
			if (handlers_ != nullptr)
				ipcm_anon_register_handle(detail::drop_message, 0);
		});
		while (handlers_ != nullptr)
			delete std::exchange(handlers_, handlers_->older);
	}

	/// @return True until closed.
	bool is_open() const noexcept { return lease_.live(); }

	/**
	 * @brief Registers @p handler in place of the one before.
	 *
	 * It allocates once, here; the payload view the handler gets is valid
	 * during the call only.
	 * @tparam F Any callable taking `const Message &`.
	 * @param handler Run on the receive thread, one message at a time.
	 * @return Success; errc::not_open, errc::no_memory.
	 */
	template <class F> Result<void> on_message(F &&handler) noexcept
	{
		if (!is_open())
			return errc::not_open;
		using Handler = detail::HandlerOf<std::decay_t<F>>;
		Handler *h = make_handler(std::forward<F>(handler));
		if (h == nullptr)
			return errc::no_memory;
		h->older = handlers_;
		handlers_ = h;
		ipcm_anon_register_handle(Handler::call, reinterpret_cast<uintptr_t>(h));
		return {};
	}

	/**
	 * @brief Sends @p buffer whole; on success the receiving side owns it.
	 * @param port The destination port, 2..254.
	 * @param msg_id The message identifier (its low 7 bits).
	 * @param buffer The buffer to send.
	 * @return Success; or the error with the buffer given back, nothing
	 * sent: errc::invalid_argument (port outside 2..254, an empty buffer,
	 * a position that cannot be packed), errc::not_open, errc::refused (the
	 * flush or the send refused).
	 */
	SendResult send(uint8_t port, uint8_t msg_id, Buffer &&buffer) noexcept
	{
		if (!buffer)
			return {errc::invalid_argument, std::move(buffer)};
		Result<MsgData> m = buffer.pack(port, msg_id);
		if (!m)
			return {m.error(), std::move(buffer)};
		int rc = ipcm_anon_send_msg(&*m);
		if (rc != 0)
			return {sent(rc).error(), std::move(buffer)};
		buffer.detach();
		return {};
	}

	/**
	 * @brief Sends a ready-made descriptor.
	 * @param msg The descriptor.
	 * @return Success; the errors of send().
	 */
	Result<void> send(const MsgData &msg) noexcept { return sent(ipcm_anon_send_msg(&msg)); }

	/**
	 * @brief Sends a parameter message.
	 * @param port The destination port, 2..254.
	 * @param msg_id The message identifier (its low 7 bits).
	 * @param value The parameter.
	 * @return Success; the errors of send().
	 */
	Result<void> send_param(uint8_t port, uint8_t msg_id, uint32_t value) noexcept
	{
		return sent(ipcm_anon_send_param(port, msg_id, value));
	}

private:
	AnonChannel() noexcept : lease_(detail::Unit::anon) {}

	// The node takes a descriptor with 0; anything else is a failed send.
	static Result<void> sent(int rc) noexcept
	{
		if (rc == 0)
			return {};
		return rc < 0 ? detail::failure(rc) : make_error_code(errc::refused);
	}

	template <class F>
	static detail::HandlerOf<std::decay_t<F>> *make_handler(F &&handler) noexcept
	{
		using Fn = std::decay_t<F>;
		static_assert(std::is_invocable_v<Fn &, const Message &>,
		              "a handler is called with a const ipcm::Message &");
		return new (std::nothrow) detail::HandlerOf<Fn>(std::forward<F>(handler));
	}

	detail::ChannelLease lease_;
	detail::HandlerBase *handlers_ = nullptr;
};

} // namespace ipcm

#endif // IPCM_ANON_HPP
