// SPDX-License-Identifier: MIT
//
// Descriptors as ipcmctl shows them: the fields of the 8 bytes, the words a
// user gives to `decode`, and the text forms of a descriptor and a payload.
#ifndef IPCMCTL_DESCRIPTOR_HPP
#define IPCMCTL_DESCRIPTOR_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipcm.h"

namespace ipcmctl
{

// The 8 bytes of a descriptor as they lie on the wire.
using Bytes8 = std::array<uint8_t, 8>;

// The fields of a descriptor, read byte by byte (little-endian).
struct Fields {
	uint8_t port;
	uint8_t msg_id;    // 0..127
	bool is_param;     // type bit 1
	uint16_t reserved; // bytes 2-3
	uint32_t word;     // bytes 4-7: param, or pos and len
	uint32_t pos() const { return word & IPCM_MSG_POS_MAX; }
	uint32_t len() const { return word >> 20; }
};

Fields decode(const Bytes8 &b);
Bytes8 bytes_of(const MsgData &msg);

// "port 5 msg 1 buffer pos 0x00040 len 2" or "port 5 msg 1 param 0x00000007
// (7)", with " reserved 0xNNNN" when bytes 2-3 are not zero.
std::string describe(const Fields &f);
// The 8 bytes as 16 hex digits, in wire order.
std::string hex(const uint8_t *p, size_t n);

// The descriptors named by the words of `decode`: 16 hex digits; 8 bytes
// joined by ':', '-' or ','; 8 words of 2 hex digits; or two 32-bit words
// (0x-prefixed or not two digits long), the first holding bytes 0-3. On a
// word that does not fit, false with `error` naming it.
bool parse_descriptors(const std::vector<std::string> &words, std::vector<Bytes8> *out,
                       std::string *error);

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

// The bytes between double quotes, with C escapes.
std::string quoted(const uint8_t *p, size_t n);
// The bytes with newline and tab kept and other escapes as in C.
std::string escaped_text(const uint8_t *p, size_t n);
// A hex dump: lines of "  OFFSET  16 bytes  |ascii|".
std::string hex_dump(const uint8_t *p, size_t n);

} // namespace ipcmctl

#endif // IPCMCTL_DESCRIPTOR_HPP
