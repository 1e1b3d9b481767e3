// SPDX-License-Identifier: MIT
//
// Writing and reading JSON lines.
#include "capture/json.hpp"

#include <cinttypes>
#include <cstdio>

#include "capture/json_string.hpp"

namespace ipcmcap
{

// Builds one-line JSON objects by appending to a string, and parses such a line back into a map of
// members. When writing, a member is its name, put by key(), then its value; the closing brace is
// added only by text(), so members can be chained in the order wanted. When reading, parse_object
// hands the line to a Reader, whose methods share one cursor, at_, and give up at the first fault,
// with its column and reason in *error.
void JsonLine::key(const char *k)
{
	// body_ starts as "{", so a length above 1 means a member is already there and a comma is due.
	if (body_.size() > 1)
		body_ += ',';
	body_ += '"';
	// The name is not escaped, so it must hold no quote, backslash or control character.
	body_ += k;
	body_ += "\":";
}

JsonLine &JsonLine::num(const char *k, uint64_t v)
{
	key(k);
	// Room for the 20 digits of the largest uint64_t and the terminating NUL.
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

JsonLine &JsonLine::raw(const char *k, const std::string &json)
{
	key(k);
	body_ += json;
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

// ---------------------------------------------------------------------------
// Reading

namespace
{

class Reader
{
public:
	Reader(std::string_view s, std::string *error) : s_(s), error_(error) {}

	bool object(JsonObject *out)
	{
		ws();
		if (!expect('{'))
			return false;
		ws();
		if (peek() == '}') {
			at_++;
			return end();
		}
		for (;;) {
			ws();
			std::string key;
			size_t key_at = at_;
			if (peek() != '"')
				return fail("expected a member name in double quotes");
			if (!string(&key))
				return false;
			if (out->count(key)) {
				// Back to the name's opening quote, so that the column points at the repeated name
				// and not past it.
				at_ = key_at;
				return fail("member \"" + key + "\" given twice");
			}
			ws();
			if (!expect(':'))
				return false;
			ws();
			// The member is created before its value is read, so after a failure *out may hold an
			// incomplete object.
			if (!value(&(*out)[key]))
				return false;
			ws();
			if (peek() == ',') {
				at_++;
				continue;
			}
			if (!expect('}'))
				return false;
			return end();
		}
	}

private:
	// Gives NUL at the end of the line, which matches no token; done() tells that from a NUL in
	// the text.
	char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
	bool done() const { return at_ >= s_.size(); }

	bool fail(const std::string &what)
	{
		*error_ = "column " + std::to_string(at_ + 1) + ": " + what;
		return false;
	}

	void ws()
	{
		while (!done() &&
		       (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n'))
			at_++;
	}

	bool expect(char c)
	{
		if (peek() != c)
			return fail(done() ? std::string("the line ends where '") + c + "' belongs"
			                   : std::string("expected '") + c + "'");
		at_++;
		return true;
	}

	bool end()
	{
		ws();
		return done() || fail("text after the object");
	}

	bool value(JsonValue *v)
	{
		char c = peek();
		if (c == '"') {
			v->kind = JsonValue::Kind::string;
			return string(&v->text);
		}
		if (c == '{' || c == '[')
			return fail("nested objects and arrays are not part of the format");
		for (const char *word : {"true", "false", "null"}) {
			std::string_view w(word);
			// What follows the word is not looked at here: in "truex" the x fails in object(),
			// which wants a comma or a brace.
			if (s_.substr(at_, w.size()) == w) {
				at_ += w.size();
				v->kind =
				    w == "null" ? JsonValue::Kind::null : JsonValue::Kind::boolean;
				v->flag = w == "true";
				return true;
			}
		}
		if (c == '-' || (c >= '0' && c <= '9'))
			return number(v);
		return fail(done() ? "the line ends where a value belongs" : "expected a value");
	}

	bool number(JsonValue *v)
	{
		size_t b = at_;
		auto digits = [&] {
			size_t d = at_;
			while (peek() >= '0' && peek() <= '9')
				at_++;
			return at_ > d;
		};
		bool whole = peek() != '-';
		if (!whole)
			at_++;
		if (!digits())
			return fail("expected digits");
		if (peek() == '.') {
			at_++;
			whole = false;
			if (!digits())
				return fail("expected digits after '.'");
		}
		if (peek() == 'e' || peek() == 'E') {
			at_++;
			whole = false;
			if (peek() == '+' || peek() == '-')
				at_++;
			if (!digits())
				return fail("expected digits in the exponent");
		}
		v->kind = JsonValue::Kind::number;
		v->text = std::string(s_.substr(b, at_ - b));
		v->whole = whole;
		if (whole) {
			uint64_t n = 0;
			for (char d : v->text) {
				uint64_t next = n * 10 + uint64_t(d - '0');
				// The first test catches a product that would wrap, the second a sum that did: for
				// 18446744073709551616, n * 10 is 18446744073709551610 and adding 6 gives 0.
				if (n > UINT64_MAX / 10 || next < n * 10) {
					v->whole = false; // too large for the fields of the format
					break;
				}
				n = next;
			}
			// After an overflow this is only the leading digits, so use number only when whole is
			// set; text keeps them all.
			v->number = n;
		}
		return true;
	}

	bool string(std::string *out)
	{
		const char *why = nullptr;
		// The call moves at_ itself and on a fault leaves it there, so fail() reports the right
		// column.
		return read_json_string(s_, &at_, out, &why) || fail(why);
	}

	std::string_view s_;
	std::string *error_;
	size_t at_ = 0;
};

} // namespace

bool parse_object(std::string_view line, JsonObject *out, std::string *error)
{
	out->clear();
	return Reader(line, error).object(out);
}

} // namespace ipcmcap
