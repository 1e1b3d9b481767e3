// SPDX-License-Identifier: MIT
//
// JSON output of ipcmctl: one object per line, and the one encoding of a
// descriptor and its payload that every JSON output (and capture) uses.
#ifndef IPCMCTL_JSON_HPP
#define IPCMCTL_JSON_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipcmctl_descriptor.hpp"

namespace ipcmctl
{

// One JSON object on one line, built member by member in order.
class JsonLine
{
public:
	JsonLine &num(const char *key, uint64_t v);
	JsonLine &str(const char *key, const std::string &v);
	// Bytes as a JSON string: ASCII as itself, control characters as
	// escapes, bytes above 0x7f as \u0080..\u00ff.
	JsonLine &bytes(const char *key, const uint8_t *p, size_t n);
	JsonLine &boolean(const char *key, bool v);
	// The finished object, without a newline.
	std::string text() const { return body_ + "}"; }

private:
	void key(const char *k);
	std::string body_ = "{";
};

// The members of one descriptor: "descriptor" (16 hex digits, wire
// order), "port", "msg_id", "kind" ("buffer" or "param"), then "param" or
// "pos" and "len", and "reserved" (bytes 2-3).
void put_descriptor(JsonLine &j, const Bytes8 &b);
// The members of a buffer message's payload: "payload" (hex) and, when
// the payload reads as text, "text".
void put_payload(JsonLine &j, const uint8_t *p, size_t n);

} // namespace ipcmctl

#endif // IPCMCTL_JSON_HPP
