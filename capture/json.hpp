// SPDX-License-Identifier: MIT
//
// JSON lines, one flat object per line: the one encoder of every JSON line
// that ipcmctl prints and of every capture line (ipcmctl record, ipcm_sim
// --trace-format=jsonl), the encoding of a descriptor and its payload that
// they share, and the reader of such lines.
#ifndef IPCM_CAPTURE_JSON_HPP
#define IPCM_CAPTURE_JSON_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "capture/descriptor.hpp"

namespace ipcmcap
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
	// A value that is JSON text already (an array, an object).
	JsonLine &raw(const char *key, const std::string &json);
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

// A member's value as read: a string (its bytes; \u0000..\u00ff give one
// byte each, as JsonLine writes them, higher code points UTF-8), a number
// (its text; `number` holds it when it is a whole number that fits), true,
// false or null.
struct JsonValue {
	enum class Kind { string, number, boolean, null } kind = Kind::null;
	std::string text;
	bool whole = false;  // a number without sign, fraction or exponent
	uint64_t number = 0; // its value, when whole
	bool flag = false;   // true or false
};
using JsonObject = std::map<std::string, JsonValue>;

// One flat object (members of strings, numbers, true, false and null;
// whitespace anywhere between tokens). False with `error` ("column N:
// what is wrong") for anything else: another kind of value, nested objects
// and arrays, a member given twice, text after the object.
bool parse_object(std::string_view line, JsonObject *out, std::string *error);

} // namespace ipcmcap

#endif // IPCM_CAPTURE_JSON_HPP
