// SPDX-License-Identifier: MIT
//
// ipcm.hpp - C++20 owners over the C interface of ipcm.h.
//
// Header-only, no exceptions thrown (usable with -fno-exceptions), nothing
// allocated on a send or a receive. Every call is the C call it wraps plus
// the bookkeeping of who owns what:
//
//   Port         the port core's set-up; one live Port per process.
//   Buffer       one pool buffer, returned in its destructor unless it was
//                sent (then the receiving side owns it).
//   AnonChannel  the anonymous channel: sends to ports 2..254 and one
//                handler, any callable, run on the receive thread.
//   MsgChannel   the message channel: whole descriptors (read() gives an
//                owned Received), the piecewise Reader, fd() and read_for().
//   SysChannel   system information and the companion core's log text.
//
// Channels are opened from a Port. The port core stays set up until the
// Port and every channel opened from it are gone, whatever the order of
// their destruction. Buffers and received messages are views into the
// mapped pool: they must not outlive the port core.
//
// Results are Result<T>: a value, or a std::error_code in ipcm::category()
// whose value is the C result negated (1 for the driver's -1).
#ifndef IPCM_HPP
#define IPCM_HPP

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ipcm.h"

namespace ipcm
{

// ---------------------------------------------------------------------------
// Errors

// The error values of the ipcm category: the library's negative results,
// negated. `refused` is the -1 that a refused driver request or a failed
// open passes up.
enum class errc : int {
	refused = 1,
	short_transfer = EIO,
	not_open = EBADF,
	no_memory = ENOMEM,
	bad_address = EFAULT,
	busy = EBUSY,
	invalid_argument = EINVAL,
	no_data = ENODATA,
	no_buffer = ENOBUFS,
	timed_out = ETIMEDOUT,
};

namespace detail
{

class error_category final : public std::error_category
{
public:
	const char *name() const noexcept override { return "ipcm"; }

	std::string message(int value) const override
	{
		switch (static_cast<errc>(value)) {
		case errc::refused:
			return "refused by the driver";
		case errc::short_transfer:
			return "short descriptor transfer";
		case errc::not_open:
			return "not open";
		case errc::no_memory:
			return "out of memory";
		case errc::bad_address:
			return "bad address";
		case errc::busy:
			return "already open in this process";
		case errc::invalid_argument:
			return "invalid argument";
		case errc::no_data:
			return "nothing read yet";
		case errc::no_buffer:
			return "no pool buffer available";
		case errc::timed_out:
			return "timed out";
		}
		return std::generic_category().message(value);
	}

	// Every value but `refused` is an errno value and compares equal to
	// the std::errc of the same number.
	std::error_condition default_error_condition(int value) const noexcept override
	{
		if (value == static_cast<int>(errc::refused))
			return {value, *this};
		return std::generic_category().default_error_condition(value);
	}
};

} // namespace detail

inline const std::error_category &category() noexcept
{
	static const detail::error_category instance;
	return instance;
}

inline std::error_code make_error_code(errc e) noexcept
{
	return {static_cast<int>(e), category()};
}

} // namespace ipcm

template <> struct std::is_error_code_enum<ipcm::errc> : std::true_type {
};

namespace ipcm
{

namespace detail
{

[[noreturn]] inline void die(const char *what) noexcept
{
	std::fprintf(stderr, "ipcm: %s\n", what);
	std::abort();
}

// The error of a negative C result.
inline std::error_code failure(int rc) noexcept
{
	return {-rc, category()};
}

} // namespace detail

// ---------------------------------------------------------------------------
// Results

// A value, or the error that prevented it. value() of a failed result is a
// programming error and aborts; test the result first.
template <class T> class [[nodiscard]] Result
{
public:
	Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value))
	{
	}
	Result(std::error_code error) noexcept : error_(error) {}
	Result(errc error) noexcept : error_(make_error_code(error)) {}

	bool ok() const noexcept { return value_.has_value(); }
	explicit operator bool() const noexcept { return ok(); }
	std::error_code error() const noexcept { return error_; }

	T &value() &noexcept { return checked(); }
	const T &value() const &noexcept { return checked(); }
	T &&value() &&noexcept { return std::move(checked()); }
	T *operator->() noexcept { return &checked(); }
	const T *operator->() const noexcept { return &checked(); }
	T &operator*() &noexcept { return checked(); }
	T &&operator*() &&noexcept { return std::move(checked()); }

private:
	T &checked() const noexcept
	{
		if (!value_)
			detail::die("value() of a failed Result");
		return const_cast<T &>(*value_);
	}

	std::optional<T> value_;
	std::error_code error_;
};

// Success, or the error.
template <> class [[nodiscard]] Result<void>
{
public:
	Result() noexcept = default;
	Result(std::error_code error) noexcept : error_(error) {}
	Result(errc error) noexcept : error_(make_error_code(error)) {}

	bool ok() const noexcept { return !error_; }
	explicit operator bool() const noexcept { return ok(); }
	std::error_code error() const noexcept { return error_; }

private:
	std::error_code error_;
};

// ---------------------------------------------------------------------------
// Process-wide bookkeeping: each part of the library is set up at most once
// per process, and the port core stays up while anything uses it.

namespace detail
{

enum class Unit : unsigned { port, anon, msg, sys };

struct Process {
	std::atomic<bool> claimed[4];
	// The live Port and every open channel.
	std::atomic<int> port_users;
};

inline constinit Process process{};

inline bool claim(Unit u) noexcept
{
	bool free_now = false;
	return process.claimed[static_cast<unsigned>(u)].compare_exchange_strong(
	    free_now, true, std::memory_order_acq_rel);
}

inline void unclaim(Unit u) noexcept
{
	process.claimed[static_cast<unsigned>(u)].store(false, std::memory_order_release);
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
	process.port_users.fetch_add(1, std::memory_order_relaxed);
}

// The last user tears the port core down.
inline void port_unuse() noexcept
{
	if (process.port_users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		ipcm_port_common_uninit();
		unclaim(Unit::port);
	}
}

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

} // namespace detail

// ---------------------------------------------------------------------------
// Messages

enum class Kind : uint8_t { buffer = 0, param = 1 };

// A view of one received descriptor: its port, id and kind, and either the
// parameter or the payload in place in the pool. How long the payload stays
// valid is said by whoever hands the view out.
class Message
{
public:
	Message() noexcept = default;

	uint8_t port() const noexcept { return port_; }
	uint8_t id() const noexcept { return id_; }
	Kind kind() const noexcept { return kind_; }
	bool is_param() const noexcept { return kind_ == Kind::param; }
	// The parameter of a parameter message; 0 for a buffer message.
	uint32_t param() const noexcept { return param_; }
	// The payload of a buffer message; empty for a parameter message.
	std::span<const std::byte> payload() const noexcept { return payload_; }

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
	uint8_t port_ = 0;
	uint8_t id_ = 0;
	Kind kind_ = Kind::buffer;
	uint32_t param_ = 0;
	std::span<const std::byte> payload_;
};

class AnonChannel;
class MsgChannel;

// ---------------------------------------------------------------------------
// Buffer

// Owner of one pool buffer. Returned to the pool by the destructor or
// reset(), unless it was handed over: sent (the receiving side returns it)
// or detach()ed.
class Buffer
{
public:
	Buffer() noexcept = default;
	Buffer(Buffer &&o) noexcept
	    : data_(std::exchange(o.data_, nullptr)), pos_(o.pos_), size_(o.size_)
	{
	}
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
	~Buffer() { reset(); }

	// True while it holds a buffer.
	explicit operator bool() const noexcept { return data_ != nullptr; }
	std::span<std::byte> data() const noexcept { return {data_, data_ ? size_ : 0}; }
	std::size_t size() const noexcept { return data_ ? size_ : 0; }
	// Pool position of the buffer.
	uint32_t pos() const noexcept { return pos_; }

	// Returns the buffer to the pool now.
	void reset() noexcept
	{
		if (data_ != nullptr) {
			data_ = nullptr;
			ipcm_release_buff_by_pos(static_cast<int>(pos_));
		}
	}
	// Gives up ownership without returning the buffer; the caller returns
	// it (ipcm_release_buff_by_pos with the position) or hands it on.
	uint32_t detach() noexcept
	{
		data_ = nullptr;
		return pos_;
	}

	// Takes a buffer of `size` bytes (at most IPCM_MSG_LEN_MAX) from the
	// pool. Errors: invalid_argument, no_buffer.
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

	// A buffer message for `port` and `msg_id` of the whole buffer; the
	// payload is flushed from the cache.
	MsgData pack(uint8_t port, uint8_t msg_id) const noexcept
	{
		MsgData m;
		std::memset(&m, 0, sizeof(m));
		m.port_id = port;
		m.msg_id = msg_id & 0x7fu;
		m.func_type = 0;
		ipcm_data_packed(data_, static_cast<int>(size_), &m);
		return m;
	}

	std::byte *data_ = nullptr;
	uint32_t pos_ = 0;
	uint32_t size_ = 0;
};

// What a send of a Buffer gives: success, with the buffer now the receiving
// side's; or the error, with the buffer still the caller's in buffer().
class [[nodiscard]] SendResult : public Result<void>
{
public:
	SendResult() noexcept = default;
	SendResult(std::error_code error, Buffer &&unsent) noexcept
	    : Result<void>(error), buffer_(std::move(unsent))
	{
	}

	// The buffer that was not sent; empty after a successful send.
	Buffer &buffer() noexcept { return buffer_; }

private:
	Buffer buffer_;
};

// ---------------------------------------------------------------------------
// Port

// Owner of the port core's set-up (the core node and the mapped window).
// One live Port per process: a second open() is refused with errc::busy.
class Port
{
public:
	// Errors: busy, refused (a node cannot be opened or the driver refused
	// a request).
	static Result<Port> open() noexcept
	{
		int rc = detail::open_unit(detail::Unit::port, ipcm_port_common_init);
		if (rc < 0)
			return detail::failure(rc);
		detail::port_use();
		return Port(rc);
	}

	Port(Port &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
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
	~Port() { close(); }

	// Ends this owner. The port core is torn down once the channels opened
	// from it are closed too.
	void close() noexcept
	{
		if (std::exchange(fd_, -1) >= 0)
			detail::port_unuse();
	}

	bool is_open() const noexcept { return fd_ >= 0; }
	// Descriptor of the core node; -1 once closed.
	int fd() const noexcept { return fd_; }

	// A pool buffer of `size` bytes: Buffer::take.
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

// ---------------------------------------------------------------------------
// Anonymous channel

// The anonymous channel: sends to ports 2..254 and one handler for what
// arrives, run on the library's receive thread one message at a time. The
// destructor stops and joins that thread; a handler that runs meanwhile is
// waited for. Destroying the channel from inside its own handler is a
// programming error and aborts.
class AnonChannel
{
public:
	// Errors: not_open (the Port is closed), busy, refused.
	static Result<AnonChannel> open(Port &port) noexcept
	{
		int rc = detail::ChannelLease::open(port, detail::Unit::anon, ipcm_anon_init);
		if (rc < 0)
			return detail::failure(rc);
		return AnonChannel();
	}

	// Opens with `handler` registered first, so that it sees every message
	// from the first on. Errors as open(Port&), and no_memory.
	template <class F> static Result<AnonChannel> open(Port &port, F &&handler) noexcept
	{
		using Handler = detail::HandlerOf<std::decay_t<F>>;
		Handler *h = make_handler(std::forward<F>(handler));
		if (h == nullptr)
			return errc::no_memory;
		int rc = detail::ChannelLease::open(port, detail::Unit::anon, [h] {
			ipcm_anon_register_handle(Handler::call, reinterpret_cast<uintptr_t>(h));
			int rc = ipcm_anon_init();
			if (rc < 0)
				ipcm_anon_register_handle(detail::drop_message, 0);
			return rc;
		});
		if (rc < 0) {
			delete h;
			return detail::failure(rc);
		}
		AnonChannel ch;
		ch.handlers_ = h;
		return ch;
	}

	AnonChannel(AnonChannel &&o) noexcept : handlers_(std::exchange(o.handlers_, nullptr))
	{
		lease_.take(std::move(o.lease_));
	}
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
	~AnonChannel() { close(); }

	// Stops the receive thread (waiting for a handler that runs), closes
	// the node and frees the handlers.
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

	bool is_open() const noexcept { return lease_.live(); }

	// Registers `handler`, any callable taking `const Message &`, in place of
	// the one before. It allocates once, here; the payload view it gets is
	// valid during the call only. Errors: not_open, no_memory.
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

	// Sends `buffer` whole to `port`; on success the receiving side owns
	// it. Errors: invalid_argument (port outside 2..254), not_open, refused.
	SendResult send(uint8_t port, uint8_t msg_id, Buffer &&buffer) noexcept
	{
		if (!buffer)
			return {errc::invalid_argument, std::move(buffer)};
		MsgData m = buffer.pack(port, msg_id);
		int rc = ipcm_anon_send_msg(&m);
		if (rc != 0)
			return {sent(rc).error(), std::move(buffer)};
		buffer.detach();
		return {};
	}

	// Sends a ready-made descriptor. Errors as send().
	Result<void> send(const MsgData &msg) noexcept { return sent(ipcm_anon_send_msg(&msg)); }

	// Sends a parameter message. Errors as send().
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

// ---------------------------------------------------------------------------
// Message channel

// A descriptor read whole from the message channel. A buffer message's
// buffer belongs to it and goes back to the pool when it is destroyed,
// whether the payload was read or not.
class Received : public Message
{
public:
	Received(Received &&o) noexcept
	    : Message(std::exchange(static_cast<Message &>(o), Message())),
	      holds_(std::exchange(o.holds_, false)), pos_(o.pos_)
	{
	}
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
	~Received() { reset(); }

	// Returns the buffer to the pool now; the payload view becomes empty.
	void reset() noexcept
	{
		payload_ = {};
		if (std::exchange(holds_, false))
			ipcm_release_buff_by_pos(static_cast<int>(pos_));
	}

private:
	friend class MsgChannel;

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

// One result of the piecewise reader: a parameter, or a piece of a payload
// (payload() is the piece) with remaining() bytes of it still to come.
class Piece : public Message
{
public:
	uint32_t remaining() const noexcept { return remaining_; }

private:
	friend class MsgChannel;
	uint32_t remaining_ = 0;
};

// The message channel on /dev/ipcm.
class MsgChannel
{
public:
	// Errors: not_open (the Port is closed), busy, refused.
	static Result<MsgChannel> open(Port &port) noexcept
	{
		int rc = detail::ChannelLease::open(port, detail::Unit::msg, ipcm_msg_init);
		if (rc < 0)
			return detail::failure(rc);
		return MsgChannel(rc);
	}

	MsgChannel(MsgChannel &&o) noexcept : fd_(std::exchange(o.fd_, -1))
	{
		lease_.take(std::move(o.lease_));
	}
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
	~MsgChannel() { close(); }

	// Closes the node; the reader's held buffer goes back to the pool.
	void close() noexcept
	{
		if (lease_.end(ipcm_msg_uninit))
			fd_ = -1;
	}

	bool is_open() const noexcept { return lease_.live(); }

	// The node's descriptor, readable while a descriptor waits: for poll,
	// epoll, asio or libuv. -1 once closed.
	int fd() const noexcept { return fd_; }

	// Sends `buffer` whole; on success the receiving side owns it.
	// Errors: not_open, refused.
	SendResult write(uint8_t port, uint8_t msg_id, Buffer &&buffer) noexcept
	{
		if (!buffer)
			return {errc::invalid_argument, std::move(buffer)};
		MsgData m = buffer.pack(port, msg_id);
		int rc = ipcm_msg_write_msg(&m);
		if (rc < 0)
			return {detail::failure(rc), std::move(buffer)};
		buffer.detach();
		return {};
	}

	// Sends a ready-made descriptor. Errors: not_open, refused.
	Result<void> write(const MsgData &msg) noexcept
	{
		int rc = ipcm_msg_write_msg(&msg);
		return rc < 0 ? Result<void>(detail::failure(rc)) : Result<void>();
	}

	// Sends a parameter message. Errors: not_open, refused.
	Result<void> write_param(uint8_t port, uint8_t msg_id, uint32_t value) noexcept
	{
		MsgData m;
		std::memset(&m, 0, sizeof(m));
		m.port_id = port;
		m.msg_id = msg_id & 0x7fu;
		m.func_type = 1;
		m.param = value;
		return write(m);
	}

	// Reads the next descriptor, waiting as the driver's read does. A
	// buffer message's payload is invalidated in the cache and owned by the
	// result. Errors: not_open, refused, short_transfer.
	Result<Received> read() noexcept
	{
		MsgData d;
		int rc = ipcm_msg_read_msg(&d);
		if (rc < 0)
			return detail::failure(rc);
		if (rc != static_cast<int>(sizeof(d)))
			return errc::short_transfer;
		return Received(d);
	}

	// read(), after waiting at most `timeout` for a descriptor; a negative
	// timeout waits without end. Errors as read(), and timed_out.
	Result<Received> read_for(std::chrono::milliseconds timeout) noexcept
	{
		if (!is_open())
			return errc::not_open;
		Result<void> ready = detail::wait_readable(fd_, timeout);
		if (!ready)
			return ready.error();
		return read();
	}

	// The piecewise reader (ipcm_msg_read_data): payloads handed out in
	// place in pieces of at most a given length. A piece stays valid until
	// the reader takes the next buffer message or the channel closes; the
	// reader returns each buffer itself. One Reader at a time, on one thread.
	class Reader
	{
	public:
		// The next piece of the current payload, or else the next
		// descriptor. Errors: not_open, refused, short_transfer.
		Result<Piece> next(uint32_t max = IPCM_MSG_LEN_MAX) noexcept
		{
			uintptr_t slot = 0;
			int n = ipcm_msg_read_data(&slot, max);
			if (n < 0)
				return detail::failure(n);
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

		// next(), after waiting at most `timeout` when a new descriptor is
		// needed. Errors as next(), and timed_out.
		Result<Piece> next_for(std::chrono::milliseconds timeout,
		                       uint32_t max = IPCM_MSG_LEN_MAX) noexcept
		{
			if (!channel_->is_open())
				return errc::not_open;
			MsgReadInfo info;
			if (ipcm_msg_read_info(&info) != 0 || info.remain_len == 0) {
				Result<void> ready = detail::wait_readable(channel_->fd_, timeout);
				if (!ready)
					return ready.error();
			}
			return next(max);
		}

	private:
		friend class MsgChannel;
		explicit Reader(MsgChannel &ch) noexcept : channel_(&ch) {}
		MsgChannel *channel_;
	};

	Reader reader() noexcept { return Reader(*this); }

private:
	explicit MsgChannel(int fd) noexcept : lease_(detail::Unit::msg), fd_(fd) {}

	detail::ChannelLease lease_;
	int fd_ = -1;
};

// ---------------------------------------------------------------------------
// System channel

class SysChannel
{
public:
	// Errors: not_open (the Port is closed), busy, refused.
	static Result<SysChannel> open(Port &port) noexcept
	{
		int rc = detail::ChannelLease::open(port, detail::Unit::sys, ipcm_sys_init);
		if (rc < 0)
			return detail::failure(rc);
		return SysChannel();
	}

	SysChannel(SysChannel &&o) noexcept { lease_.take(std::move(o.lease_)); }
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
	~SysChannel() { close(); }

	void close() noexcept { lease_.end(ipcm_sys_uninit); }
	bool is_open() const noexcept { return lease_.live(); }

	// Asks the driver for system information. Errors: not_open, refused.
	Result<void> sysinfo() noexcept
	{
		if (!is_open())
			return errc::not_open;
		int rc = ipcm_msg_sys_get_sysinfo();
		return rc == 0 ? Result<void>() : Result<void>(detail::failure(rc < 0 ? rc : -1));
	}

	// The companion core's log text, in place in its window: up to the
	// first zero byte, at most `max` bytes. Errors: not_open, refused,
	// bad_address (the log buffer lies outside the window).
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

#endif // IPCM_HPP
