// SPDX-License-Identifier: MIT
//
// Writing and reading captures.
#include "capture/capture.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/time.h>

#include "capture/json.hpp"

namespace ipcmcap
{

// Turns captures into lines of JSON and back: one header line, then one line per event. Writing
// goes through header_line and event_line. Reading goes through read_capture, which parses each
// line into an object and passes it to parse_header or read_event; the latter finishes in
// parse_extras. The Line helper looks members up and words the complaints, and read_capture puts
// the path and line number in front of them. The descriptor bytes are the authority for an event:
// decoded members in the text are only checked against them.
int64_t utc_now_us()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return int64_t(tv.tv_sec) * 1000000 + int64_t(tv.tv_usec);
}

std::string format_utc(int64_t us)
{
	int64_t sec = us / 1000000, frac = us % 1000000;
	// Division truncates towards zero, so a time before 1970 needs a borrow: -1 gives sec 0 and
	// frac -1, which become -1 and 999999, the last microsecond of 1969.
	if (frac < 0) {
		frac += 1000000;
		sec--;
	}
	time_t t = time_t(sec);
	struct tm tm;
	char buf[64];
	if (!gmtime_r(&t, &tm))
		return "";
	// Four digits of year, as the reader takes them (strftime's %Y pads none).
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
	              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(frac));
	return buf;
}

// Accepts a date, a T and a time, then an optional fraction of 1 to 9 digits and an optional zone;
// with no zone the time is taken as UTC. *us is written only on success.
bool parse_utc(const std::string &s, int64_t *us)
{
	auto digits = [&s](size_t at, size_t n, int *v) {
		if (at + n > s.size())
			return false;
		*v = 0;
		for (size_t i = at; i < at + n; i++) {
			if (s[i] < '0' || s[i] > '9')
				return false;
			*v = *v * 10 + (s[i] - '0');
		}
		return true;
	};
	int y, mo, d, h, mi, se;
	// The size test comes before the first index into s, and covers every fixed position up to 18.
	if (!digits(0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, &mo) ||
	    s[7] != '-' || !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
	    !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' ||
	    !digits(17, 2, &se))
		return false;
	// Second 60 is let through for leap seconds; timegm carries it into the next minute.
	if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
		return false;
	size_t at = 19;
	int64_t frac = 0;
	if (at < s.size() && s[at] == '.') {
		size_t n = 0;
		// The first digit is worth 100000 microseconds, so ".5" gives 500000. After six digits
		// scale is 0, so further digits are checked but add nothing: ".1234567" gives 123456.
		int64_t scale = 100000;
		for (at++; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++, n++) {
			frac += (s[at] - '0') * scale;
			scale /= 10;
		}
		if (n == 0 || n > 9)
			return false;
	}
	int64_t offset = 0;
	if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
		at++;
	} else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
		int oh, om;
		if (!digits(at + 1, 2, &oh) || !digits(at + 4, 2, &om) || oh > 23 || om > 59)
			return false;
		// A zone ahead of UTC is subtracted later: "+02:00" gives 7200 seconds, so 12:00 there
		// becomes 10:00 UTC.
		offset = (s[at] == '+' ? 1 : -1) * (int64_t(oh) * 3600 + om * 60);
		at += 6;
	}
	// Anything left over, such as a malformed zone or trailing text, was not consumed above and
	// refuses the whole string.
	if (at != s.size())
		return false;
	struct tm tm = {};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = se;
	// Unlike mktime, timegm reads the fields as UTC whatever the local time zone is.
	int64_t sec = int64_t(timegm(&tm)) - offset;
	// A pcapng time counts from the epoch, unsigned: an earlier start could
	// be read here and never written there.
	if (sec < 0)
		return false;
	*us = sec * 1000000 + frac;
	return true;
}

std::string header_line(const Header &h)
{
	JsonLine j;
	j.str("format", format_name).num("version", h.version).str("tool", h.tool);
	// Left out when unknown, rather than written as 1970; parse_header sets has_start from the
	// member's presence.
	if (h.has_start)
		j.str("start_utc", format_utc(h.start_utc_us));
	j.num("window_addr", h.layout.window_addr)
	    .num("window_size", h.layout.window_size)
	    .num("pool_addr", h.layout.pool_addr)
	    .num("pool_size", h.layout.pool_size)
	    .num("pos_offset", h.layout.pos_offset);
	return j.text();
}

// Optional members are written only when they say something.
std::string event_line(const Event &e)
{
	JsonLine j;
	j.num("time_us", e.time_us)
	    .str("node", e.node)
	    .str("direction", e.direction == Direction::in ? "in" : "out");
	if (e.has_queued)
		j.num("queued_us", e.queued_us);
	put_descriptor(j, e.bytes);
	// A parameter message never gets a payload member, because read_event refuses one there.
	if (!e.fields().is_param && e.has_payload)
		put_payload(j, e.payload.data(), e.payload.size());
	// Three states: negative means unknown and writes nothing, 0 writes false and other values
	// true.
	if (e.flushed >= 0)
		j.boolean("flushed", e.flushed != 0);
	if (e.dropped)
		j.boolean("dropped", true);
	if (e.unread)
		j.boolean("unread", true);
	return j.text();
}

namespace
{

// Reads the members of one line of the capture; every complaint is about
// that line.
class Line
{
public:
	// Keeps a reference and a pointer, so the object and the error string must outlive this
	// reader.
	Line(const JsonObject &o, std::string *error) : o_(o), error_(error) {}

	// Returns false so that a check can complain and give up in one return statement.
	bool fail(const std::string &what)
	{
		*error_ = what;
		return false;
	}

	// The pointer leads into the object itself; null means the member is absent.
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
		// An absent optional member succeeds but leaves *out untouched, so the caller must look at
		// *given before using the value.
		if (!v)
			return !required || fail(std::string("no \"") + key + "\"");
		if (v->kind != JsonValue::Kind::number || !v->whole || v->number > max)
			return fail(std::string("\"") + key + "\" is not a whole number 0.." +
			            std::to_string(max));
		*out = v->number;
		return true;
	}

	// An optional true or false (absent: false).
	bool flag(const char *key, bool *out)
	{
		const JsonValue *v = find(key);
		if (v && v->kind != JsonValue::Kind::boolean)
			return fail(std::string("\"") + key + "\" is not true or false");
		*out = v && v->flag;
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
		// The widest limit is used so that a value too big for its field is reported as a
		// disagreement with the descriptor, not as a range error.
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

} // namespace

// Format and version are settled before anything else is read, so a foreign file or a newer
// version gets a message that says so, not a complaint about some member.
bool parse_header(const JsonObject &o, Header *h, std::string *error)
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
	// The tool name is informative only: when it is missing or not a string it is ignored, not
	// refused.
	if (tool && tool->kind == JsonValue::Kind::string)
		h->tool = tool->text;
	if (const JsonValue *start = l.find("start_utc")) {
		if (start->kind != JsonValue::Kind::string ||
		    !parse_utc(start->text, &h->start_utc_us))
			return l.fail("\"start_utc\" is not a time from 1970 to 9999 such as "
			              "\"2026-12-18T23:24:02.123456Z\"");
		h->has_start = true;
	}
	// The chain stops at the first failure, so the error names the first bad member in this order.
	return l.u32("window_addr", &h->layout.window_addr) &&
	       l.u32("window_size", &h->layout.window_size) &&
	       l.u32("pool_addr", &h->layout.pool_addr) &&
	       l.u32("pool_size", &h->layout.pool_size) &&
	       l.u32("pos_offset", &h->layout.pos_offset);
}

namespace
{

// Fills e from one event line. The required members come first, then the decoded ones are compared
// with the descriptor, and the optional marks are left to parse_extras.
bool read_event(const JsonObject &o, uint64_t last_time, Event *e, std::string *error)
{
	Line l(o, error);
	std::string direction, descriptor;
	if (!l.number("time_us", time_us_max, &e->time_us) || !l.string("node", &e->node) ||
	    !l.string("direction", &direction) || !l.string("descriptor", &descriptor))
		return false;
	// Equal times pass; only a step backwards is refused.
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
	// Sixteen digits make exactly the 8 bytes copied below, so the size must be tested before the
	// copy.
	if (descriptor.size() != 16 || !unhex(descriptor, &b))
		return l.fail("\"descriptor\" is not 16 hex digits");
	std::memcpy(e->bytes.data(), b.data(), 8);
	// Decodes e->bytes, so it has to follow the copy above.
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
			// A len of 3 needs six hex digits.
			if (e->payload.size() != f.len())
				return l.fail("\"payload\" holds " +
				              std::to_string(e->payload.size()) +
				              " bytes but the descriptor's len is " +
				              std::to_string(f.len()));
			// Set apart from the bytes themselves, so a payload of length 0 can be told from one
			// that was not recorded.
			e->has_payload = true;
		}
	}
	return parse_extras(o, e, error);
}

} // namespace

// Checks marks against e's direction and time_us, so the caller must have filled in both. Only a
// descriptor going in may carry queued_us, or a true dropped or unread.
bool parse_extras(const JsonObject &o, Event *e, std::string *error)
{
	Line l(o, error);
	if (const JsonValue *fl = l.find("flushed")) {
		if (fl->kind != JsonValue::Kind::boolean)
			return l.fail("\"flushed\" is not true or false");
		// Without the member, flushed keeps the value e came with.
		e->flushed = fl->flag ? 1 : 0;
	}
	if (!l.flag("dropped", &e->dropped) || !l.flag("unread", &e->unread) ||
	    !l.number("queued_us", UINT64_MAX, &e->queued_us, false, &e->has_queued))
		return false;
	if (e->has_queued && e->direction == Direction::out)
		return l.fail("\"queued_us\" on a descriptor the application core sent");
	// Queuing cannot follow the event itself: queued_us 50 with time_us 40 is refused, equal
	// values pass.
	if (e->has_queued && e->queued_us > e->time_us)
		return l.fail("\"queued_us\" " + std::to_string(e->queued_us) +
		              " is after \"time_us\" " + std::to_string(e->time_us));
	if ((e->dropped || e->unread) && e->direction == Direction::out)
		return l.fail(std::string("\"") + (e->dropped ? "dropped" : "unread") +
		              "\" on a descriptor the application core sent");
	return true;
}

// Stops at the first bad line. *out is emptied once the file opens and may hold the events read so
// far when a later line fails, so use it only after a true return.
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
		// Blank lines are counted as well, so the number in a message matches the line in the
		// file.
		n++;
		if (text.find_first_not_of(" \t\r") == std::string::npos)
			continue; // a blank line
		JsonObject o;
		std::string why;
		bool ok = parse_object(text, &o, &why);
		// The first line that is not blank must be the header; every later one is read as an
		// event.
		if (ok && !have_header) {
			ok = parse_header(o, &out->header, &why);
			have_header = ok;
		} else if (ok) {
			Event e;
			e.line = n;
			ok = read_event(o, last_time, &e, &why);
			// Kept for the next line's order check; it starts at 0, so the first event can have
			// any time.
			last_time = e.time_us;
			if (ok)
				out->events.push_back(std::move(e));
		}
		if (!ok) {
			*error = path + ":" + std::to_string(n) + ": " + why;
			return false;
		}
	}
	// getline also stops on a read error, which must not pass for the end of the capture.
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
