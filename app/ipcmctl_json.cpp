// SPDX-License-Identifier: MIT
//
// Encoding JSON lines.
#include "ipcmctl_json.hpp"

#include <cinttypes>
#include <cstdio>

namespace ipcmctl
{

// Builds a JSON object by appending to body_, which starts as a lone opening brace. Each adder
// calls key() first, which puts a comma unless body_ still holds just that brace, and returns the
// object so that calls chain. Keys are copied unescaped, so they must not contain quotes or
// backslashes.
void JsonLine::key(const char *k)
{
	if (body_.size() > 1)
		body_ += ',';
	body_ += '"';
	body_ += k;
	body_ += "\":";
}

JsonLine &JsonLine::num(const char *k, uint64_t v)
{
	key(k);
	// Room for the 20 digits of the largest uint64_t, 18446744073709551615, and the terminator.
	char s[24];
	std::snprintf(s, sizeof s, "%" PRIu64, v);
	body_ += s;
	return *this;
}

JsonLine &JsonLine::str(const char *k, const std::string &v)
{
	return bytes(k, reinterpret_cast<const uint8_t *>(v.data()), v.size());
}

JsonLine &JsonLine::bytes(const char *k, const uint8_t *p, size_t n)
{
	key(k);
	body_ += '"';
	append_escaped(body_, p, n, json_escapes);
	body_ += '"';
	return *this;
}

JsonLine &JsonLine::boolean(const char *k, bool v)
{
	key(k);
	body_ += v ? "true" : "false";
	return *this;
}

void put_descriptor(JsonLine &j, const Bytes8 &b)
{
	Fields f = decode(b);
	j.str("descriptor", hex(b.data(), b.size())).num("port", f.port).num("msg_id", f.msg_id);
	if (f.is_param)
		j.str("kind", "param").num("param", f.word);
	else
		j.str("kind", "buffer").num("pos", f.pos()).num("len", f.len());
	j.num("reserved", f.reserved);
}

void put_payload(JsonLine &j, const uint8_t *p, size_t n)
{
	j.str("payload", hex(p, n));
	if (is_text(p, n))
		j.bytes("text", p, n);
}

} // namespace ipcmctl
