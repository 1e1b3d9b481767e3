// SPDX-License-Identifier: MIT
//
// What the tools read from their command lines, read the same way by all of
// them: numbers, seconds, hex bytes, channel names and ports. Each parser
// returns false for anything it does not take and leaves *out alone then.
#ifndef IPCMCLI_PARSE_HPP
#define IPCMCLI_PARSE_HPP

#include <cstdint>
#include <string_view>
#include <vector>

namespace ipcmcli
{

// A number: decimal digits (leading zeros are still decimal: "08" is 8), or
// hexadecimal digits after 0x or 0X. No sign, no space, at most `max`.
bool parse_uint(std::string_view s, uint32_t max, uint32_t *out);
// A number as parse_uint reads it, or one with a leading '-'; within
// min..max.
bool parse_int(std::string_view s, int64_t min, int64_t max, int64_t *out);
// A 32-bit value: a number up to 0xFFFFFFFF, or a negative one down to
// -0x80000000, which stands for its two's complement.
bool parse_word(std::string_view s, uint32_t *out);

// Seconds: decimal digits with an optional fraction ("3", "0.25", ".5"),
// at most `max_seconds`; in milliseconds (digits beyond them are dropped).
bool parse_seconds(std::string_view s, uint32_t max_seconds, int64_t *ms);

// Bytes as pairs of hex digits, with or without a separator (' ', ':', ','
// or '-') between two bytes: "68 69", "6869", "68:69". Appends them.
bool parse_hex_bytes(std::string_view s, std::vector<uint8_t> *out);

// The channels that carry messages, by their names "anon" and "msg".
enum class Channel { anon, msg };
bool parse_channel(std::string_view s, Channel *out);
const char *channel_name(Channel ch);
// The ports a message on the channel may be sent to: 2..254 on the
// anonymous channel, 0..255 on the message channel.
struct PortRange {
	uint32_t first, last;
};
PortRange port_range(Channel ch);

} // namespace ipcmcli

#endif // IPCMCLI_PARSE_HPP
