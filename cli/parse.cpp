// SPDX-License-Identifier: MIT
#include "ipcmcli/parse.hpp"

#include <climits>

#include "hex_digit.hpp"
#include "ipcm.h"

namespace ipcmcli
{

namespace
{

// Turns command-line text into checked values. parse_word rests on parse_int, which rests on
// parse_uint, so all three accept the same digits and prefixes. Results are built in locals and
// stored only once the whole text has passed.
bool is_separator(char c)
{
	return c == ' ' || c == ':' || c == ',' || c == '-';
}

} // namespace

bool parse_uint(std::string_view s, uint32_t max, uint32_t *out)
{
	unsigned base = 10;
	// A bare "0x" is too short to count as a prefix, so it is read as decimal and refused at the
	// 'x'.
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s.remove_prefix(2);
	}
	if (s.empty())
		return false;
	uint64_t v = 0;
	for (char c : s) {
		int d = ipcm_text::hex_digit(c);
		// hex_digit also accepts letters, so the base test is what refuses "1a" as a decimal
		// number.
		if (d < 0 || unsigned(d) >= base)
			return false;
		v = v * base + unsigned(d);
		// Checking after each digit keeps v below 2^36, so even a very long text cannot overflow
		// 64 bits.
		if (v > max)
			return false;
	}
	*out = uint32_t(v);
	return true;
}

bool parse_int(std::string_view s, int64_t min, int64_t max, int64_t *out)
{
	bool negative = !s.empty() && s[0] == '-';
	if (negative)
		s.remove_prefix(1);
	uint32_t mag;
	if (!parse_uint(s, UINT32_MAX, &mag))
		return false;
	int64_t v = negative ? -int64_t(mag) : int64_t(mag);
	if (v < min || v > max)
		return false;
	*out = v;
	return true;
}

bool parse_word(std::string_view s, uint32_t *out)
{
	int64_t v;
	// The conversion below wraps negatives modulo 2^32: "-1" gives 0xFFFFFFFF.
	if (!parse_int(s, INT32_MIN, UINT32_MAX, &v))
		return false;
	*out = uint32_t(v);
	return true;
}

bool parse_seconds(std::string_view s, uint32_t max_seconds, int64_t *ms)
{
	size_t dot = s.find('.');
	std::string_view whole = s.substr(0, dot);
	std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
	// One side may be empty, so "5." and ".5" both pass, but "." alone does not.
	if (whole.empty() && frac.empty())
		return false;
	int64_t total = 0;
	for (char c : whole) {
		if (c < '0' || c > '9')
			return false;
		total = total * 10 + (c - '0') * 1000;
		if (total > int64_t(max_seconds) * 1000)
			return false;
	}
	// "0.25" adds 2 * 100 and 5 * 10, giving 250 ms. From the fourth digit on the scale is 0, so
	// digits add nothing but are still checked.
	int64_t scale = 100;
	for (char c : frac) {
		if (c < '0' || c > '9')
			return false;
		total += (c - '0') * scale;
		scale /= 10;
	}
	// The fraction can pass the limit too: with a maximum of 3, "3.5" is refused, while "3.0009"
	// comes to 3000 and is accepted.
	if (total > int64_t(max_seconds) * 1000)
		return false;
	*ms = total;
	return true;
}

bool parse_hex_bytes(std::string_view s, std::vector<uint8_t> *out)
{
	std::vector<uint8_t> bytes;
	int high = -1; // the first digit of a byte, until its second comes
	for (char c : s) {
		// Separators may lead, trail or repeat, but not split a pair: "6 8" is refused.
		if (is_separator(c)) {
			if (high >= 0)
				return false; // inside a byte
			continue;
		}
		int d = ipcm_text::hex_digit(c);
		if (d < 0)
			return false;
		if (high < 0) {
			high = d;
		} else {
			bytes.push_back(uint8_t(high << 4 | d));
			high = -1;
		}
	}
	if (high >= 0)
		return false;
	out->insert(out->end(), bytes.begin(), bytes.end());
	return true;
}

bool parse_channel(std::string_view s, Channel *out)
{
	if (s == "anon")
		*out = Channel::anon;
	else if (s == "msg")
		*out = Channel::msg;
	else
		return false;
	return true;
}

const char *channel_name(Channel ch)
{
	return ch == Channel::anon ? "anon" : "msg";
}

PortRange port_range(Channel ch)
{
	return ch == Channel::anon ? PortRange{IPCM_ANON_PORT_MIN, IPCM_ANON_PORT_MAX}
	                           : PortRange{0, 255};
}

} // namespace ipcmcli
