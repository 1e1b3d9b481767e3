// SPDX-License-Identifier: MIT
//
// What the fuzz targets share: the fuzzer's bytes read as numbers, and the
// check that stops a run with a message when an invariant does not hold.
#ifndef IPCM_FUZZ_INPUT_HPP
#define IPCM_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipcm.h"

// The harness's own byte loops stay out of the fuzzer's comparisons: they
// would only slow it down.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NO_COVERAGE
#endif

namespace fuzz
{

// The sum of n bytes read one by one (a payload in the pool is read in place).
FUZZ_NO_COVERAGE inline uint32_t sum_bytes(uintptr_t addr, uint32_t n)
{
	uint32_t sum = 0;
	const auto *p = reinterpret_cast<const volatile uint8_t *>(addr);
	for (uint32_t i = 0; i < n; i++)
		sum += p[i];
	return sum;
}

// The fuzzer's bytes, taken from the front; past the end every read is 0.
class Input
{
public:
	Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}

	bool empty() const { return left_ == 0; }

	uint8_t u8()
	{
		if (left_ == 0)
			return 0;
		left_--;
		return *p_++;
	}
	uint16_t u16() { return uint16_t(u8() | u8() << 8); }
	uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
	// Up to n bytes into out, zero-filled past the end; returns n.
	size_t bytes(void *out, size_t n)
	{
		size_t k = n < left_ ? n : left_;
		if (k)
			std::memcpy(out, p_, k);
		std::memset(static_cast<uint8_t *>(out) + k, 0, n - k);
		p_ += k;
		left_ -= k;
		return n;
	}

private:
	const uint8_t *p_;
	size_t left_;
};

// For LLVMFuzzerInitialize: every log line at every level is formatted, and
// thrown away. 0, or 1 when standard output cannot be redirected.
inline int log_everything_quietly()
{
	if (!std::freopen("/dev/null", "w", stdout))
		return 1;
	ipcm_set_log_level(4);
	return 0;
}

[[noreturn]] inline void fail(const char *what, unsigned long a = 0, unsigned long b = 0)
{
	std::fprintf(stderr, "fuzz invariant broken: %s (0x%lx, 0x%lx)\n", what, a, b);
	std::abort();
}

// Stops the run when `ok` does not hold.
inline void check(bool ok, const char *what, unsigned long a = 0, unsigned long b = 0)
{
	if (!ok)
		fail(what, a, b);
}

} // namespace fuzz

#endif // IPCM_FUZZ_INPUT_HPP
