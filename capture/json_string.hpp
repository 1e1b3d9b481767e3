// SPDX-License-Identifier: MIT
//
// The one reader of a JSON string in the tree: the capture's reader, the
// control connection's client and the tests' reader of the runner's trace
// (whose text payloads are JSON strings) all read strings with it. Header
// only, so that a layer may read JSON strings without linking the capture.
#ifndef IPCM_CAPTURE_JSON_STRING_HPP
#define IPCM_CAPTURE_JSON_STRING_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hex_digit.hpp"

namespace ipcmcap
{

// Reads the JSON string whose opening quote is s[*at]: its bytes are
// appended to *out (U+0000..U+00FF, escaped or not, give that one byte, as
// JsonLine writes bytes; a higher code point gives its UTF-8), and *at
// moves past the closing quote. On a fault: false, with *at where it lies
// and *why saying what it is.
inline bool read_json_string(std::string_view s, size_t *at, std::string *out, const char **why)
{
	size_t &i = *at;
	auto fail = [&](const char *what) {
		*why = what;
		return false;
	};
	if (i >= s.size() || s[i] != '"')
		return fail("expected a string in double quotes");
	for (i++;;) {
		if (i >= s.size())
			return fail("the line ends inside a string");
		const char c = s[i];
		if (c == '"') {
			i++;
			return true;
		}
		if (static_cast<unsigned char>(c) < 0x20)
			return fail("a control character inside a string");
		// U+0080..U+00FF written as themselves (UTF-8, two bytes) are the
		// one byte their escape gives: one string, one payload, however it
		// is written. Other bytes are taken as they are.
		const unsigned char u = static_cast<unsigned char>(c);
		if ((u == 0xc2 || u == 0xc3) && i + 1 < s.size() &&
		    (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) {
			*out += char((u & 0x1f) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
			i += 2;
			continue;
		}
		if (c != '\\') {
			*out += c;
			i++;
			continue;
		}
		i++;
		const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
		const size_t k = i < s.size() ? simple.find(s[i]) : std::string_view::npos;
		if (k != std::string_view::npos) {
			*out += meant[k];
			i++;
			continue;
		}
		if (i >= s.size() || s[i] != 'u')
			return fail("an unknown escape in a string");
		i++;
		uint32_t cp = 0;
		for (int n = 0; n < 4; n++, i++) {
			const int d = i < s.size() ? ipcm_text::hex_digit(s[i]) : -1;
			if (d < 0)
				return fail("expected 4 hex digits after \\u");
			cp = cp << 4 | uint32_t(d);
		}
		if (cp <= 0xff) {
			*out += char(cp);
		} else if (cp < 0x800) {
			*out += char(0xc0 | cp >> 6);
			*out += char(0x80 | (cp & 0x3f));
		} else {
			*out += char(0xe0 | cp >> 12);
			*out += char(0x80 | (cp >> 6 & 0x3f));
			*out += char(0x80 | (cp & 0x3f));
		}
	}
}

} // namespace ipcmcap

#endif // IPCM_CAPTURE_JSON_STRING_HPP
