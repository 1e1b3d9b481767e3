// SPDX-License-Identifier: MIT
//
// The control connection's client: requests written as JSON lines, answers
// read with a small reader of JSON values (objects and arrays included),
// their strings read as every JSON string of the tree is
// (capture/json_string.hpp).
#include "ipcmsim/control.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "capture/json_string.hpp"

namespace ipcmsim
{

namespace
{

// ---------------------------------------------------------------------------
// Reading answers

struct Value {
	// A kind that was never set stays null, so a default Value doubles as the JSON null and as an
	// absent member.
	enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
	bool flag = false;
	// Numbers stay as text, so a 64-bit count is not rounded through a double.
	std::string text; // a string's bytes, a number's text
	std::vector<Value> items;
	std::map<std::string, Value> members;

	// A missing key gives one shared null Value instead of adding a member, so a caller can read
	// .text, .flag or .items without a check and gets empty or false.
	const Value &operator[](const char *key) const
	{
		static const Value none;
		auto it = members.find(key);
		return it == members.end() ? none : it->second;
	}
	uint64_t u64() const
	{
		// Digits are read up to the first other character, so "12.5" gives 12; a string such as
		// "12" gives 0, its kind being wrong.
		return kind == Kind::number ? std::strtoull(text.c_str(), nullptr, 10) : 0;
	}
};

class Reader
{
public:
	explicit Reader(const std::string &s) : s_(s) {}

	// Picks the form by the first character after white space and leaves at_ just past the value.
	// Nested values come back here through object() and array(). False means the text ended early
	// or fits no form.
	bool value(Value &v)
	{
		space();
		if (at_ >= s_.size())
			return false;
		char c = s_[at_];
		if (c == '{')
			return object(v);
		if (c == '[')
			return array(v);
		if (c == '"') {
			v.kind = Value::Kind::string;
			return string(v.text);
		}
		if (word("true") || word("false")) {
			v.kind = Value::Kind::boolean;
			v.flag = c == 't';
			return true;
		}
		if (word("null"))
			return true;
		// Whatever is left must be a number: the longest run of number characters is taken, and an
		// empty run refuses an unknown token.
		size_t start = at_;
		while (at_ < s_.size() && std::strchr("+-0123456789.eE", s_[at_]))
			at_++;
		v.kind = Value::Kind::number;
		v.text = s_.substr(start, at_ - start);
		return at_ > start;
	}

private:
	void space()
	{
		while (at_ < s_.size() && std::strchr(" \t\r\n", s_[at_]))
			at_++;
	}
	bool take(char c)
	{
		space();
		if (at_ < s_.size() && s_[at_] == c) {
			at_++;
			return true;
		}
		return false;
	}
	bool word(const char *w)
	{
		size_t n = std::strlen(w);
		// compare() clips to what is left of the text, so a word cut short at the end simply
		// differs.
		if (s_.compare(at_, n, w) != 0)
			return false;
		at_ += n;
		return true;
	}
	bool object(Value &v)
	{
		v.kind = Value::Kind::object;
		// value() has seen the opening brace but not consumed it.
		at_++;
		if (take('}'))
			return true;
		// The empty object has returned above, so after each comma another key is required:
		// {"a":1,} fails when the key is read at the brace.
		do {
			std::string key;
			// string() begins exactly at at_, so the space before a key has to be skipped here.
			space();
			if (!string(key) || !take(':') || !value(v.members[key]))
				return false;
		} while (take(','));
		return take('}');
	}
	bool array(Value &v)
	{
		v.kind = Value::Kind::array;
		at_++;
		if (take(']'))
			return true;
		do {
			// The element is added first and filled in place; nested arrays grow their own items,
			// so the reference from back() stays valid.
			v.items.emplace_back();
			if (!value(v.items.back()))
				return false;
		} while (take(','));
		return take(']');
	}
	bool string(std::string &out)
	{
		const char *why = nullptr;
		return ipcmcap::read_json_string(s_, &at_, &out, &why);
	}

	// Not a copy: the text must outlive the Reader.
	const std::string &s_;
	size_t at_ = 0;
};

// ---------------------------------------------------------------------------
// Writing requests

std::string quoted(const std::string &s)
{
	std::string q = "\"";
	// Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones.
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			q += '\\';
			q += char(c);
		} else if (c < 0x20 || c >= 0x7f) {
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\u%04x", c);
			q += buf;
		} else {
			q += char(c);
		}
	}
	return q + "\"";
}

std::string hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

// Two digits make a byte, so "00ff" gives 0 and 255; an odd last digit is left out.
std::vector<uint8_t> unhex(const std::string &s)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		out.push_back(uint8_t(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
	return out;
}

// A request line, its members in order.
class Line
{
public:
	// The object stays open until text() adds the brace, and since two members are already there,
	// each later one can start with a comma.
	explicit Line(const char *op) { body_ = "{\"v\":1,\"op\":" + quoted(op); }
	Line &num(const char *k, long long v) { return raw(k, std::to_string(v)); }
	Line &str(const char *k, const std::string &v) { return raw(k, quoted(v)); }
	// The value is pasted in as it is, so it must already be JSON; num() and str() see to that.
	Line &raw(const char *k, const std::string &v)
	{
		body_ += std::string(",\"") + k + "\":" + v;
		return *this;
	}
	std::string text() const { return body_ + "}"; }

private:
	std::string body_;
};

const char *short_name(Node n)
{
	return node_info(n).short_name;
}

Descriptor descriptor_of(const Value &e)
{
	Descriptor d{};
	int n = node_of_word(e["node"].text);
	d.node = n < 0 ? Node::core : Node(n);
	d.to_rtos = e["direction"].text == "out";
	std::vector<uint8_t> b = unhex(e["descriptor"].text);
	// At most 8 bytes are copied; a shorter descriptor leaves the rest zero from the
	// initialisation above.
	std::memcpy(d.bytes, b.data(), std::min<size_t>(b.size(), 8));
	d.payload = unhex(e["payload"].text);
	d.flushed = e["flushed"].flag;
	d.delivered = e["delivered"].flag;
	d.seq = e["seq"].u64();
	return d;
}

} // namespace

Control::Control(const std::string &path, std::chrono::milliseconds wait)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	// Equal length is refused too, because the zeroed address must keep a byte for the terminator.
	if (path.size() >= sizeof addr.sun_path)
		throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
	std::memcpy(addr.sun_path, path.data(), path.size());
	const auto end = std::chrono::steady_clock::now() + wait;
	for (;;) {
		fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd_ < 0)
			throw std::system_error(errno, std::generic_category(), "socket");
		if (connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
			return;
		// Saved first, as close() may change errno.
		int err = errno;
		::close(fd_);
		fd_ = -1;
		// A path not there yet, or one nobody listens on, is tried again until the deadline; other
		// errors are thrown at once. The clock is read after the attempt, so a wait of 0 still
		// tries once.
		if ((err != ENOENT && err != ECONNREFUSED) ||
		    std::chrono::steady_clock::now() >= end)
			throw std::system_error(err, std::generic_category(), "connect " + path);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

Control::~Control()
{
	if (fd_ >= 0)
		::close(fd_);
}

// The source is left with -1, so only one object closes the descriptor. Bytes already read move
// along, since they belong to the same stream.
Control::Control(Control &&o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)), id_(o.id_)
{
}

Control &Control::operator=(Control &&o) noexcept
{
	if (this != &o) {
		if (fd_ >= 0)
			::close(fd_);
		fd_ = std::exchange(o.fd_, -1);
		pending_ = std::move(o.pending_);
		id_ = o.id_;
	}
	return *this;
}

// Sends one line and blocks until one line comes back. Answers are paired with requests by order
// alone, so the line must hold no newline of its own.
std::string Control::request(const std::string &line)
{
	std::string out = line + "\n";
	for (size_t done = 0; done < out.size();) {
		// A send may take only part of the line, hence the loop; MSG_NOSIGNAL turns a closed peer
		// into EPIPE instead of a SIGPIPE that would end the process.
		ssize_t n = send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			throw std::system_error(n < 0 ? errno : EPIPE, std::generic_category(),
			                        "control connection");
		done += size_t(n);
	}
	for (;;) {
		size_t nl = pending_.find('\n');
		if (nl != std::string::npos) {
			std::string answer = pending_.substr(0, nl);
			// Bytes after the newline stay for the next call.
			pending_.erase(0, nl + 1);
			return answer;
		}
		char buf[4096];
		ssize_t n = read(fd_, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		// A return of 0 is the peer closing and sets no errno, so ECONNRESET stands in for it.
		if (n <= 0)
			throw std::system_error(n < 0 ? errno : ECONNRESET, std::generic_category(),
			                        "control connection");
		pending_.append(buf, size_t(n));
	}
}

namespace
{

// The answer of a request, or its error thrown.
Value call(Control &c, const Line &r)
{
	std::string line = c.request(r.text());
	Value v;
	Reader in(line);
	if (!in.value(v) || v.kind != Value::Kind::object)
		throw ControlError("bad_answer", "not a JSON object: " + line);
	// An answer without "ok" reads as false here and is thrown as an error as well.
	if (!v["ok"].flag)
		throw ControlError(v["code"].text, v["error"].text);
	return v;
}

} // namespace

void Control::send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t value)
{
	call(*this, Line("send")
	                .str("node", short_name(n))
	                .num("port", port)
	                .num("msg_id", msg_id)
	                .num("param", value));
}

uint32_t Control::send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, size_t len)
{
	Value v = call(*this, Line("send")
	                          .str("node", short_name(n))
	                          .num("port", port)
	                          .num("msg_id", msg_id)
	                          .str("hex", hex(static_cast<const uint8_t *>(payload), len)));
	return uint32_t(v["pos"].u64());
}

void Control::fail(Fault kind, uint32_t target, int value, int count)
{
	const FaultInfo &f = fault_info(kind);
	Line r("fail");
	r.str("fault", f.option);
	// The fault table decides whether target is a request code, a node or unused; value and count
	// are likewise sent only for faults that use them.
	if (f.target == FaultTarget::code)
		r.num("code", target);
	else if (f.target != FaultTarget::none)
		r.str("node", short_name(Node(target)));
	if (f.value)
		r.num("value", value);
	// Every negative count goes out as -1.
	if (f.counted)
		r.num("count", count < 0 ? -1 : count);
	call(*this, r);
}

void Control::hang_up(Node n)
{
	call(*this, Line("hang_up").str("node", short_name(n)));
}

void Control::clear_faults()
{
	call(*this, Line("clear_faults"));
}

Accounts Control::accounts()
{
	Value v = call(*this, Line("accounts"));
	Accounts a;
	a.taken = v["taken"].u64();
	a.returned = v["returned"].u64();
	for (const Value &h : v["held"].items)
		a.held.push_back({uint32_t(h["pos"].u64()), uint32_t(h["size"].u64()),
		                  h["by_program"].flag, h["queued"].flag});
	for (const Value &s : v["violations"].items)
		a.violations.push_back(s.text);
	return a;
}

std::vector<std::string> Control::console_lines()
{
	std::vector<std::string> lines;
	// The answer needs a name: looping over a member of the temporary would read it after its
	// destruction.
	const Value v = call(*this, Line("console"));
	for (const Value &s : v["lines"].items)
		lines.push_back(s.text);
	return lines;
}

std::vector<Descriptor> Control::capture(uint64_t after)
{
	std::vector<Descriptor> out;
	const Value v = call(*this, Line("capture").num("after", static_cast<long long>(after)));
	for (const Value &e : v["events"].items)
		out.push_back(descriptor_of(e));
	return out;
}

Descriptor Control::expect(const Match &m, std::chrono::milliseconds timeout)
{
	Line r("expect");
	if (m.node)
		r.str("node", short_name(*m.node));
	if (m.port)
		r.num("port", *m.port);
	if (m.msg_id)
		r.num("msg_id", *m.msg_id);
	// Two questions in one: whether the kind matters at all, then which; a set false asks for
	// "buffer".
	if (m.is_param)
		r.str("kind", *m.is_param ? "param" : "buffer");
	if (m.param)
		r.num("param", *m.param);
	if (m.payload)
		r.str("hex", hex(m.payload->data(), m.payload->size()));
	// The limit travels with the request; reading the answer has no timeout of its own.
	r.num("timeout_ms", timeout.count());
	return descriptor_of(call(*this, r)["event"]);
}

void Control::end()
{
	call(*this, Line("end"));
}

} // namespace ipcmsim
