// SPDX-License-Identifier: MIT
//
// One hex digit's value, in either case: the one decoding of a digit that
// every reader of hex text shares (numbers and byte strings on a command
// line, a descriptor's 16 digits, \u escapes).
#ifndef IPCM_COMMON_HEX_DIGIT_HPP
#define IPCM_COMMON_HEX_DIGIT_HPP

namespace ipcm_text
{

// 0..15, or -1 when c is not a hex digit.
constexpr int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace ipcm_text

#endif // IPCM_COMMON_HEX_DIGIT_HPP
