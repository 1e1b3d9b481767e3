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

bool all_hex(const std::string &s)
{
	return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

uint8_t hex_byte(const std::string &two)
{
	return static_cast<uint8_t>(std::strtoul(two.c_str(), nullptr, 16));
}

bool is_printable(uint8_t c)
{
	return c >= 0x20 && c < 0x7f;
}

// A 32-bit word: 0x followed by 1..8 hex digits, or 1, 3..8 hex digits.
bool parse_word32(const std::string &w, uint32_t *out)
{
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
	char c = w[sep];
	size_t at = 0;
	for (size_t i = 0; i < 8; i++) {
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

Fields decode(const Bytes8 &b)
{
	Fields f;
	f.port = b[0];
	f.msg_id = b[1] & 0x7f;
	f.is_param = (b[1] & 0x80) != 0;
	f.reserved = static_cast<uint16_t>(b[2] | b[3] << 8);
	f.word = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
	return f;
}

Bytes8 bytes_of(const MsgData &msg)
{
	Bytes8 b;
	std::memcpy(b.data(), &msg, b.size());
	return b;
}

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

bool parse_descriptors(const std::vector<std::string> &words, std::vector<Bytes8> *out,
                       std::string *error)
{
	Bytes8 b{};
	size_t bytes = 0; // bytes of a descriptor given one per word
	size_t halves = 0;
	for (const std::string &w : words) {
		uint32_t v;
		bool byte_word = w.size() == 2 && all_hex(w);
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
	if (bytes || halves) {
		*error = "incomplete descriptor at the end";
		return false;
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
			std::snprintf(b, sizeof b, e.byte_form, c);
			out += b;
		}
	}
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
