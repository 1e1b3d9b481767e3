// SPDX-License-Identifier: MIT
//
// Descriptor fields and byte forms.
#include "capture/descriptor.hpp"

#include <cstdio>

#include "hex_digit.hpp"

namespace ipcmcap
{

// Renders descriptors and raw bytes as text, and turns hex digits back into bytes. hex and unhex
// mirror each other, two digits a byte with the high half first, so 0xa5 is "a5". append_escaped
// adds to the caller's string, with Escapes choosing what is kept as it is.
std::string describe(const Fields &f)
{
	char s[96];
	int n;
	if (f.is_param)
		n = std::snprintf(s, sizeof s, "port %u msg %u param 0x%08x (%u)", f.port, f.msg_id,
		                  f.word, f.word);
	else
		n = std::snprintf(s, sizeof s, "port %u msg %u buffer pos 0x%05x len %u", f.port,
		                  f.msg_id, f.pos(), f.len());
	if (f.reserved)
		std::snprintf(s + n, sizeof s - size_t(n), " reserved 0x%04x", f.reserved);
	return s;
}

std::string hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	s.reserve(2 * n);
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

bool unhex(const std::string &digits, std::vector<uint8_t> *out)
{
	// An odd count leaves `out` as it was; a bad digit found later leaves the bytes decoded before
	// it.
	if (digits.size() % 2)
		return false;
	out->clear();
	out->reserve(digits.size() / 2);
	for (size_t i = 0; i < digits.size(); i += 2) {
		int hi = ipcm_text::hex_digit(digits[i]), lo = ipcm_text::hex_digit(digits[i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		out->push_back(static_cast<uint8_t>(hi << 4 | lo));
	}
	return true;
}

bool is_text(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (!is_printable(p[i]) && p[i] != '\n' && p[i] != '\t' && p[i] != '\r')
			return false;
	return true;
}

void append_escaped(std::string &out, const uint8_t *p, size_t n, const Escapes &e)
{
	for (size_t i = 0; i < n; i++) {
		const uint8_t c = p[i];
		// The backslash goes first because it is printable and would otherwise be copied bare.
		if (c == '\\') {
			out += "\\\\";
		} else if (c == '"' && e.escape_quote) {
			out += "\\\"";
		} else if (is_printable(c) || (e.keep_layout && (c == '\n' || c == '\t'))) {
			out += char(c);
		} else if (c == '\n' || c == '\t' || c == '\r') {
			out += '\\';
			out += c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
		} else {
			char b[8];
			// byte_form must be a format for one integer; anything past 7 characters is cut.
			std::snprintf(b, sizeof b, e.byte_form, c);
			out += b;
		}
	}
}

} // namespace ipcmcap
