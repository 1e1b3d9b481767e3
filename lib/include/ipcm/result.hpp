// SPDX-License-Identifier: MIT
/**
 * @file ipcm/result.hpp
 * @brief The error codes of the C++ interface and the results that carry them.
 *
 * Results are ipcm::Result: a value, or a std::error_code in
 * ipcm::category() whose value is the C result negated (1 for the driver's
 * -1). Nothing here throws: value() of a failed result aborts.
 */
#ifndef IPCM_RESULT_HPP
#define IPCM_RESULT_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "ipcm.hpp needs C++20: compile with -std=c++20 (CMake: link ipcm::cxx)"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ipcm.h"

/// The C++ interface over the C operations of ipcm.h.
namespace ipcm
{

/**
 * @brief The error values of the ipcm category: the library's negative
 * results, negated.
 *
 * Every value but @c refused is an errno value and compares equal to the
 * std::errc of the same number.
 */
enum class errc : int {
	/// A refused driver request, read or write: the C result -1. A node
	/// that cannot be opened gives the open's errno instead, in
	/// std::system_category().
	refused = 1,
	/// A read that did not deliver a whole descriptor.
	short_transfer = EIO,
	/// A call on a closed owner, or a channel opened from a closed Port.
	not_open = EBADF,
	/// A handler that could not be stored.
	no_memory = ENOMEM,
	/// An address outside the companion core's window.
	bad_address = EFAULT,
	/// A second Port or a second channel of a kind in this process.
	busy = EBUSY,
	/// An argument out of range, or an empty Buffer sent.
	invalid_argument = EINVAL,
	/// The reader's record asked for before it handed anything out.
	no_data = ENODATA,
	/// No pool buffer left.
	no_buffer = ENOBUFS,
	/// A wait that ended before a descriptor arrived.
	timed_out = ETIMEDOUT,
	/// Nothing queued on a read that must not wait; equal to
	/// std::errc::resource_unavailable_try_again and
	/// std::errc::operation_would_block.
	would_block = EAGAIN,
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
		case errc::would_block:
			return "nothing queued";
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

/**
 * @brief The error category of ipcm::errc, named "ipcm".
 * @return The one instance of the category.
 */
inline const std::error_category &category() noexcept
{
	static const detail::error_category instance;
	return instance;
}

/**
 * @brief The error code of an ipcm::errc value; makes errc usable wherever a
 * std::error_code is expected.
 * @param e The error value.
 * @return @p e in ipcm::category().
 */
inline std::error_code make_error_code(errc e) noexcept
{
	return {static_cast<int>(e), category()};
}

} // namespace ipcm

/// @cond internal
template <> struct std::is_error_code_enum<ipcm::errc> : std::true_type {
};
/// @endcond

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

// The error of a failed read: a read that failed with EAGAIN is an empty
// queue on a descriptor that must not wait, not a refusal. The library's
// failure record says which call gave the -1.
inline std::error_code read_failure(int rc) noexcept
{
	if (rc == -1) {
		const IpcmFailure f = ipcm_last_failure();
		if (f.call == IPCM_CALL_READ && (f.err == EAGAIN || f.err == EWOULDBLOCK))
			return make_error_code(errc::would_block);
	}
	return failure(rc);
}

// The error of a failed set-up: the -1 of a node that could not be opened
// carries the open's errno (a missing node, no permission, no descriptor
// left); any other -1 is a request the driver refused, or the driver's
// layout the library refused. The library's failure record says which.
inline std::error_code open_failure(int rc) noexcept
{
	if (rc == -1) {
		const IpcmFailure f = ipcm_last_failure();
		if (f.call == IPCM_CALL_OPEN && f.err != 0)
			return {f.err, std::system_category()};
	}
	return failure(rc);
}

} // namespace detail

/**
 * @brief A value, or the error that prevented it.
 *
 * value() of a failed result is a programming error and aborts; test the
 * result first.
 * @tparam T The type of the value.
 */
template <class T> class [[nodiscard]] Result
{
public:
	/// A successful result. @param value The value it holds.
	Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value))
	{
	}
	/// A failed result. @param error Why it failed.
	Result(std::error_code error) noexcept : error_(error) {}
	/// A failed result. @param error Why it failed.
	Result(errc error) noexcept : error_(make_error_code(error)) {}

	/// @return True if it holds a value.
	bool ok() const noexcept { return value_.has_value(); }
	/// @return ok().
	explicit operator bool() const noexcept { return ok(); }
	/// @return The error of a failed result; an empty error_code otherwise.
	std::error_code error() const noexcept { return error_; }

	/// @return The value; aborts when there is none.
	T &value() &noexcept { return checked(); }
	/// @return The value; aborts when there is none.
	const T &value() const &noexcept { return checked(); }
	/// @return The value, moved out; aborts when there is none.
	T &&value() &&noexcept { return std::move(checked()); }
	/// @return The address of the value; aborts when there is none.
	T *operator->() noexcept { return &checked(); }
	/// @return The address of the value; aborts when there is none.
	const T *operator->() const noexcept { return &checked(); }
	/// @return The value; aborts when there is none.
	T &operator*() &noexcept { return checked(); }
	/// @return The value, moved out; aborts when there is none.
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

/// @brief Success, or the error.
template <> class [[nodiscard]] Result<void>
{
public:
	/// A successful result.
	Result() noexcept = default;
	/// A failed result. @param error Why it failed.
	Result(std::error_code error) noexcept : error_(error) {}
	/// A failed result. @param error Why it failed.
	Result(errc error) noexcept : error_(make_error_code(error)) {}

	/// @return True on success.
	bool ok() const noexcept { return !error_; }
	/// @return ok().
	explicit operator bool() const noexcept { return ok(); }
	/// @return The error of a failed result; an empty error_code otherwise.
	std::error_code error() const noexcept { return error_; }

private:
	std::error_code error_;
};

} // namespace ipcm

#endif // IPCM_RESULT_HPP
