// SPDX-License-Identifier: MIT
//
// The readable form of a descriptor's fields (fields.hpp), and the byte
// forms (hex, escaped text) that every readable and JSON form of a
// descriptor or a payload is built from. Needs no driver and no library.
#ifndef IPCM_CAPTURE_DESCRIPTOR_HPP
#define IPCM_CAPTURE_DESCRIPTOR_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/fields.hpp"

namespace ipcmcap
{

// "port 5 msg 1 buffer pos 0x00040 len 2" or "port 5 msg 1 param 0x00000007
// (7)", with " reserved 0xNNNN" when bytes 2-3 are not zero.
std::string describe(const Fields &f);

// The bytes as hex digits (two a byte, lower case), in order.
std::string hex(const uint8_t *p, size_t n);
// The bytes of an even number of hex digits (either case); false for
// anything else.
bool unhex(const std::string &digits, std::vector<uint8_t> *out);

// Printable ASCII (0x20..0x7e).
constexpr bool is_printable(uint8_t c)
{
	return c >= 0x20 && c < 0x7f;
}
// True when the payload reads as text: printable ASCII, tab, newline and
// carriage return only.
bool is_text(const uint8_t *p, size_t n);
// How bytes are escaped: printable ASCII stays, a backslash is doubled, a
// double quote is escaped or not; newline and tab stay (keep_layout) or
// become \n and \t, a carriage return becomes \r; every other byte is
// written with `byte_form` (a printf format taking the byte).
struct Escapes {
	bool keep_layout;
	bool escape_quote;
	const char *byte_form;
};
constexpr Escapes c_escapes = {false, true, "\\x%02x"};
constexpr Escapes text_escapes = {true, false, "\\x%02x"};
constexpr Escapes json_escapes = {false, true, "\\u%04x"};
void append_escaped(std::string &out, const uint8_t *p, size_t n, const Escapes &e);

} // namespace ipcmcap

#endif // IPCM_CAPTURE_DESCRIPTOR_HPP
