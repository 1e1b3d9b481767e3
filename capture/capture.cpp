// SPDX-License-Identifier: MIT
//
// Writing and reading captures.
#include "capture/capture.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "capture/json.hpp"

namespace ipcmcap
{

std::string header_line(const Header &h)
{
	JsonLine j;
	j.str("format", format_name)
	    .num("version", h.version)
	    .str("tool", h.tool)
	    .num("window_addr", h.layout.window_addr)
	    .num("window_size", h.layout.window_size)
	    .num("pool_addr", h.layout.pool_addr)
	    .num("pool_size", h.layout.pool_size)
	    .num("pos_offset", h.layout.pos_offset);
	return j.text();
}

std::string event_line(const Event &e)
{
	JsonLine j;
	j.num("time_us", e.time_us)
	    .str("node", e.node)
	    .str("direction", e.direction == Direction::in ? "in" : "out");
	put_descriptor(j, e.bytes);
	if (!e.fields().is_param && e.has_payload)
		put_payload(j, e.payload.data(), e.payload.size());
	if (e.flushed >= 0)
		j.boolean("flushed", e.flushed != 0);
	return j.text();
}

namespace
{

// Reads the members of one line of the capture; every complaint is about
// that line.
class Line
{
public:
	Line(const JsonObject &o, std::string *error) : o_(o), error_(error) {}

	bool fail(const std::string &what)
	{
		*error_ = what;
		return false;
	}

	const JsonValue *find(const char *key) const
	{
		auto it = o_.find(key);
		return it == o_.end() ? nullptr : &it->second;
	}

	bool string(const char *key, std::string *out)
	{
		const JsonValue *v = find(key);
		if (!v)
			return fail(std::string("no \"") + key + "\"");
		if (v->kind != JsonValue::Kind::string)
			return fail(std::string("\"") + key + "\" is not a string");
		*out = v->text;
		return true;
	}

	// A whole number up to max; `required` false: absent is fine (*given
	// false).
	bool number(const char *key, uint64_t max, uint64_t *out, bool required = true,
	            bool *given = nullptr)
	{
		const JsonValue *v = find(key);
		if (given)
			*given = v != nullptr;
		if (!v)
			return !required || fail(std::string("no \"") + key + "\"");
		if (v->kind != JsonValue::Kind::number || !v->whole || v->number > max)
			return fail(std::string("\"") + key + "\" is not a whole number 0.." +
			            std::to_string(max));
		*out = v->number;
		return true;
	}

	bool u32(const char *key, uint32_t *out)
	{
		uint64_t v;
		if (!number(key, UINT32_MAX, &v))
			return false;
		*out = uint32_t(v);
		return true;
	}

	// A decoded field, when the line has it, must say what the descriptor
	// says.
	bool agrees(const char *key, uint64_t want)
	{
		uint64_t v;
		bool given;
		if (!number(key, UINT64_MAX, &v, false, &given))
			return false;
		if (given && v != want)
			return fail(std::string("\"") + key + "\" is " + std::to_string(v) +
			            " but the descriptor says " + std::to_string(want));
		return true;
	}

private:
	const JsonObject &o_;
	std::string *error_;
};

bool read_header(const JsonObject &o, Header *h, std::string *error)
{
	Line l(o, error);
	std::string format;
	const JsonValue *f = l.find("format");
	if (!f || f->kind != JsonValue::Kind::string || f->text != format_name)
		return l.fail(
		    std::string("not an ipcm capture: the first line has no \"format\": \"") +
		    format_name + "\"");
	if (!l.number("version", UINT64_MAX, &h->version))
		return false;
	if (h->version == 0)
		return l.fail("capture format version 0 does not exist");
	if (h->version > format_version)
		return l.fail("capture format version " + std::to_string(h->version) +
		              " is newer than this reader's (" + std::to_string(format_version) +
		              "); read it with a newer ipcm");
	const JsonValue *tool = l.find("tool");
	if (tool && tool->kind == JsonValue::Kind::string)
		h->tool = tool->text;
	return l.u32("window_addr", &h->layout.window_addr) &&
	       l.u32("window_size", &h->layout.window_size) &&
	       l.u32("pool_addr", &h->layout.pool_addr) &&
	       l.u32("pool_size", &h->layout.pool_size) &&
	       l.u32("pos_offset", &h->layout.pos_offset);
}

bool read_event(const JsonObject &o, uint64_t last_time, Event *e, std::string *error)
{
	Line l(o, error);
	std::string direction, descriptor;
	if (!l.number("time_us", time_us_max, &e->time_us) || !l.string("node", &e->node) ||
	    !l.string("direction", &direction) || !l.string("descriptor", &descriptor))
		return false;
	if (e->time_us < last_time)
		return l.fail("\"time_us\" " + std::to_string(e->time_us) +
		              " goes back from the line before (" + std::to_string(last_time) +
		              ")");
	if (e->node != "anon" && e->node != "msg" && e->node != "core")
		return l.fail("\"node\" is \"" + e->node + "\", not \"anon\", \"msg\" or \"core\"");
	if (direction != "in" && direction != "out")
		return l.fail("\"direction\" is \"" + direction + "\", not \"in\" or \"out\"");
	e->direction = direction == "in" ? Direction::in : Direction::out;
	std::vector<uint8_t> b;
	if (descriptor.size() != 16 || !unhex(descriptor, &b))
		return l.fail("\"descriptor\" is not 16 hex digits");
	std::memcpy(e->bytes.data(), b.data(), 8);
	const Fields f = e->fields();

	std::string kind;
	if (l.find("kind")) {
		if (!l.string("kind", &kind))
			return false;
		if (kind != (f.is_param ? "param" : "buffer"))
			return l.fail("\"kind\" is \"" + kind + "\" but the descriptor says " +
			              (f.is_param ? "\"param\"" : "\"buffer\""));
	}
	if (!l.agrees("port", f.port) || !l.agrees("msg_id", f.msg_id) ||
	    !l.agrees("reserved", f.reserved))
		return false;
	if (f.is_param) {
		if (!l.agrees("param", f.word))
			return false;
		if (l.find("payload"))
			return l.fail("a parameter message has no \"payload\"");
	} else {
		if (!l.agrees("pos", f.pos()) || !l.agrees("len", f.len()))
			return false;
		std::string payload;
		if (l.find("payload")) {
			if (!l.string("payload", &payload))
				return false;
			if (!unhex(payload, &e->payload))
				return l.fail("\"payload\" is not an even number of hex digits");
			if (e->payload.size() != f.len())
				return l.fail("\"payload\" holds " +
				              std::to_string(e->payload.size()) +
				              " bytes but the descriptor's len is " +
				              std::to_string(f.len()));
			e->has_payload = true;
		}
	}
	if (const JsonValue *fl = l.find("flushed")) {
		if (fl->kind != JsonValue::Kind::boolean)
			return l.fail("\"flushed\" is not true or false");
		e->flushed = fl->flag ? 1 : 0;
	}
	return true;
}

} // namespace

bool read_capture(const std::string &path, Capture *out, std::string *error)
{
	std::ifstream in(path);
	if (!in) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	*out = Capture{};
	std::string text;
	size_t n = 0;
	bool have_header = false;
	uint64_t last_time = 0;
	while (std::getline(in, text)) {
		n++;
		if (text.find_first_not_of(" \t\r") == std::string::npos)
			continue; // a blank line
		JsonObject o;
		std::string why;
		bool ok = parse_object(text, &o, &why);
		if (ok && !have_header) {
			ok = read_header(o, &out->header, &why);
			have_header = ok;
		} else if (ok) {
			Event e;
			e.line = n;
			ok = read_event(o, last_time, &e, &why);
			last_time = e.time_us;
			if (ok)
				out->events.push_back(std::move(e));
		}
		if (!ok) {
			*error = path + ":" + std::to_string(n) + ": " + why;
			return false;
		}
	}
	if (in.bad()) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	if (!have_header) {
		*error = path + ": empty: no capture header";
		return false;
	}
	return true;
}

} // namespace ipcmcap
