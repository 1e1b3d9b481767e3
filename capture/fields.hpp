// SPDX-License-Identifier: MIT
//
// The one decoder of a descriptor: its 8 bytes and the fields read from them
// byte by byte (little-endian), whatever holds them (the capture, the
// runner's trace, a tool's line of a refused send). Header only; needs no
// driver and no library.
#ifndef IPCM_CAPTURE_FIELDS_HPP
#define IPCM_CAPTURE_FIELDS_HPP

#include <array>
#include <cstdint>
#include <cstring>

namespace ipcmcap
{

// The 8 bytes of a descriptor as they lie on the wire.
using Bytes8 = std::array<uint8_t, 8>;

constexpr uint32_t pos_mask = 0xfffffu; // pos: bits 0-19 of bytes 4-7

// The fields of a descriptor, read byte by byte (little-endian).
struct Fields {
	uint8_t port;
	uint8_t msg_id;    // 0..127
	bool is_param;     // type bit 1
	uint16_t reserved; // bytes 2-3
	uint32_t word;     // bytes 4-7: param, or pos and len
	uint32_t pos() const { return word & pos_mask; }
	uint32_t len() const { return word >> 20; }
	// Bytes 0-3 as one little-endian number, as a send failure's line
	// prints them: port, then the msg_id/type byte, then the reserved bytes.
	uint32_t head() const
	{
		return uint32_t(port) | uint32_t(msg_id | (is_param ? 0x80u : 0u)) << 8 |
		       uint32_t(reserved) << 16;
	}
};

inline Fields decode(const Bytes8 &b)
{
	Fields f;
	f.port = b[0];
	f.msg_id = b[1] & 0x7f;
	f.is_param = (b[1] & 0x80) != 0;
	f.reserved = static_cast<uint16_t>(b[2] | b[3] << 8);
	f.word = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
	return f;
}

// The same of any 8-byte record laid out as a descriptor (MsgData).
template <class Record> Fields decode_record(const Record &r)
{
	static_assert(sizeof(Record) == 8, "a descriptor is 8 bytes");
	Bytes8 b;
	std::memcpy(b.data(), &r, b.size());
	return decode(b);
}

} // namespace ipcmcap

#endif // IPCM_CAPTURE_FIELDS_HPP
