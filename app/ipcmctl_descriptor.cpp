// SPDX-License-Identifier: MIT
//
// Decoding and showing descriptors and payloads.
#include "ipcmctl_descriptor.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ipcmctl
{

namespace
{

// An empty string is refused too, since strtoul would turn it into 0 without complaint.
bool all_hex(const std::string &s)
{
	return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Its callers have checked for exactly two hex digits, so the value is at most 255 and the cast
// loses nothing.
uint8_t hex_byte(const std::string &two)
{
	return static_cast<uint8_t>(std::strtoul(two.c_str(), nullptr, 16));
}

// A 32-bit word: 0x followed by 1..8 hex digits, or 1, 3..8 hex digits.
bool parse_word32(const std::string &w, uint32_t *out)
{
	// "0x05" becomes a word with the digits "05", while a bare "05" is left to the byte form. "0x"
	// alone has size 2 and is refused as well.
	std::string digits = w;
	if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X'))
		digits = w.substr(2);
	else if (w.size() == 2)
		return false; // two digits are a byte
	if (!all_hex(digits) || digits.size() > 8)
		return false;
	*out = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
	return true;
}

// 8 bytes joined by one of ":-,".
bool parse_joined(const std::string &w, Bytes8 *b)
{
	size_t sep = w.find_first_of(":-,");
	if (sep == std::string::npos)
		return false;
	// The first separator found has to serve throughout: in "05:01-00..." the part after the first
	// ":" is longer than two characters and is refused.
	char c = w[sep];
	size_t at = 0;
	for (size_t i = 0; i < 8; i++) {
		// The eighth part runs to the end of the word. In a well-formed word of 23 characters the
		// parts start at 0, 3, 6 and so on to 21.
		size_t next = i < 7 ? w.find(c, at) : w.size();
		if (next == std::string::npos)
			return false;
		std::string part = w.substr(at, next - at);
		if (part.size() != 2 || !all_hex(part))
			return false;
		(*b)[i] = hex_byte(part);
		at = next + 1;
	}
	return at == w.size() + 1;
}

} // namespace

Bytes8 bytes_of(const MsgData &msg)
{
	Bytes8 b;
	std::memcpy(b.data(), &msg, b.size());
	return b;
}

bool parse_descriptors(const std::vector<std::string> &words, std::vector<Bytes8> *out,
                       std::string *error)
{
	// b is filled across words and not cleared between descriptors, which works because each form
	// writes all 8 bytes before the push. At most one of bytes and halves is nonzero between
	// words.
	Bytes8 b{};
	size_t bytes = 0; // bytes of a descriptor given one per word
	size_t halves = 0;
	for (const std::string &w : words) {
		uint32_t v;
		bool byte_word = w.size() == 2 && all_hex(w);
		// Once a descriptor has been started in bytes or in 32-bit words, the next word must
		// continue in that form.
		if ((bytes && !byte_word) || (halves && !parse_word32(w, &v))) {
			*error = "'" + w + "' ends an incomplete descriptor";
			return false;
		}
		if (byte_word) {
			b[bytes++] = hex_byte(w);
		} else if (w.size() == 16 && all_hex(w)) {
			for (size_t i = 0; i < 8; i++)
				b[i] = hex_byte(w.substr(2 * i, 2));
			bytes = 8;
		} else if (parse_joined(w, &b)) {
			bytes = 8;
		} else if (parse_word32(w, &v)) {
			// The low byte goes first: 0x105 gives 05 01 00 00, and 0x200040 as the second word
			// gives 40 00 20 00.
			for (size_t i = 0; i < 4; i++)
				b[4 * halves + i] = static_cast<uint8_t>(v >> (8 * i));
			if (++halves == 2)
				bytes = 8;
		} else {
			*error =
			    "'" + w + "' is not a descriptor (8 hex bytes or two 32-bit words)";
			return false;
		}
		if (bytes == 8) {
			out->push_back(b);
			bytes = halves = 0;
		}
	}
	// Words ran out inside a descriptor. Those completed earlier are already in out, so the caller
	// must go by the result.
	if (bytes || halves) {
		*error = "incomplete descriptor at the end";
		return false;
	}
	return true;
}

std::string quoted(const uint8_t *p, size_t n)
{
	std::string s = "\"";
	append_escaped(s, p, n, c_escapes);
	return s + "\"";
}

std::string escaped_text(const uint8_t *p, size_t n)
{
	std::string s;
	append_escaped(s, p, n, text_escapes);
	return s;
}

std::string hex_dump(const uint8_t *p, size_t n)
{
	std::string s;
	for (size_t at = 0; at < n; at += 16) {
		// A full line takes 76 characters, or 88 with a 16-digit offset, so it fits. A short last
		// line is padded with three spaces per absent byte to keep the text column aligned.
		char line[96];
		int k = std::snprintf(line, sizeof line, "  %04zx ", at);
		for (size_t i = at; i < at + 16; i++)
			k += i < n ? std::snprintf(line + k, sizeof line - size_t(k), " %02x", p[i])
			           : std::snprintf(line + k, sizeof line - size_t(k), "   ");
		k += std::snprintf(line + k, sizeof line - size_t(k), "  |");
		for (size_t i = at; i < at + 16 && i < n; i++)
			line[k++] = is_printable(p[i]) ? char(p[i]) : '.';
		line[k++] = '|';
		line[k++] = '\n';
		s.append(line, size_t(k));
	}
	return s;
}

} // namespace ipcmctl
