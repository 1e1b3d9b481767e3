// SPDX-License-Identifier: MIT
//
// Reading and answering the control connection's requests.
#include "runner/control_request.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "capture/json.hpp"
#include "ipcm_version.h"
#include "runner/json_forms.hpp"
#include "runner/options.hpp"

namespace ipcmsim::runner
{

namespace
{

using ipcmcap::JsonLine;
using ipcmcap::JsonObject;
using ipcmcap::JsonValue;

// A request refused: the answer's "code" and "error".
struct Refusal {
	std::string code, message;
};

Refusal bad(const std::string &message)
{
	return {"bad_request", message};
}

// The members of one request, each looked up once; what is left over is
// unknown to the request's op.
class Members
{
public:
	explicit Members(JsonObject o) : o_(std::move(o)) {}

	// Moves the member out of the request, so a second take of the same key gives null and
	// whatever stays in o_ is what no_more reports. The pointer lives as long as this Members;
	// null means the request did not have the key.
	const JsonValue *take(const char *key)
	{
		auto it = o_.find(key);
		if (it == o_.end())
			return nullptr;
		// Moved before the erase, which destroys the map's element.
		taken_.push_back(std::move(*it));
		o_.erase(it);
		return &taken_.back().second;
	}
	// The first member no one took, or "".
	std::string left() const { return o_.empty() ? "" : o_.begin()->first; }

private:
	JsonObject o_;
	// Stable while more are taken: take() hands out pointers into it.
	std::deque<std::pair<std::string, JsonValue>> taken_;
};

// Needs a v that is not null: callers test for the member first. A value above max is refused,
// never cut down, so callers may narrow the result; with max 127, 127 passes and 128 is refused.
// *out is written only on success, which lets callers preset a default.
std::optional<Refusal> whole(const JsonValue *v, const char *key, uint64_t max, uint64_t *out)
{
	if (v->kind != JsonValue::Kind::number || !v->whole || v->number > max)
		return bad(std::string(key) + ": expected a whole number 0.." +
		           std::to_string(max));
	*out = v->number;
	return std::nullopt;
}

// A signed number's text, as the fault rules read them.
std::optional<Refusal> number_text(const JsonValue *v, const char *key, std::string *out)
{
	// Only the kind is checked here; op_fail passes the text on to parse_fault_part, which judges
	// sign and range.
	if (v->kind != JsonValue::Kind::number)
		return bad(std::string(key) + ": expected a number");
	*out = v->text;
	return std::nullopt;
}

std::optional<Refusal> string_of(const JsonValue *v, const char *key, std::string *out)
{
	if (v->kind != JsonValue::Kind::string)
		return bad(std::string(key) + ": expected a string");
	*out = v->text;
	return std::nullopt;
}

std::optional<Refusal> node_of(const JsonValue *v, bool any, Node *out)
{
	std::string word;
	if (auto r = string_of(v, "node", &word))
		return r;
	int n = node_of_word(word);
	if (n < 0)
		return bad("node: unknown node '" + word + "'");
	// With `any` false, a known node that carries no descriptors is refused as well; op_fail alone
	// passes true, for faults whose target is any_node.
	if (!any && !carries_descriptors(Node(n)))
		return bad("node: '" + word + "' carries no descriptors (msg or anon)");
	*out = Node(n);
	return std::nullopt;
}

// A payload given as "text" (its bytes) or "hex".
std::optional<Refusal> payload_of(Members &m, bool *given, std::vector<uint8_t> *out)
{
	// Both are taken before either is checked, so neither can be left over for no_more. Presence
	// decides *given, not length: "text":"" is a given payload of no bytes, while no member at all
	// leaves *given false and *out untouched.
	const JsonValue *text = m.take("text"), *hex = m.take("hex");
	*given = text || hex;
	if (text && hex)
		return bad("text and hex: give one payload");
	if (text) {
		if (text->kind != JsonValue::Kind::string)
			return bad("text: expected a string");
		out->assign(text->text.begin(), text->text.end());
	} else if (hex) {
		if (hex->kind != JsonValue::Kind::string || !ipcmcap::unhex(hex->text, out))
			return bad("hex: expected a string of an even number of hex digits");
	}
	// Measured on the decoded bytes, so hex may have up to twice len_max digits.
	if (out->size() > len_max)
		return bad("payload: longer than " + std::to_string(len_max) + " bytes");
	return std::nullopt;
}

// A parameter: a whole number up to 0xffffffff, or a negative one down to
// INT32_MIN (its two's complement).
std::optional<Refusal> param_of(const JsonValue *v, uint32_t *out)
{
	// Covers zero and up. 4294967295 is taken here; 4294967296 fails this test, has no leading
	// minus for the next one, and ends in the refusal.
	if (v->kind == JsonValue::Kind::number && v->whole && v->number <= UINT32_MAX) {
		*out = uint32_t(v->number);
		return std::nullopt;
	}
	if (v->kind == JsonValue::Kind::number && !v->text.empty() && v->text[0] == '-') {
		// strtoll sets errno on overflow but does not clear it on success, so a stale value would
		// refuse a good number.
		errno = 0;
		char *end;
		long long x = std::strtoll(v->text.c_str(), &end, 10);
		// *end must be the terminator, which refuses "-1.5" and "-1e3", where strtoll stops early.
		// The leading minus already keeps x at or below 0, so only the lower bound needs a test.
		// For "-1", x is -1 and the result 0xffffffff; "-2147483648" gives 0x80000000.
		if (!errno && !*end && x >= INT32_MIN) {
			*out = uint32_t(int32_t(x));
			return std::nullopt;
		}
	}
	return bad("param: expected a whole number -2147483648..4294967295");
}

// An op adds its members to j, or sets refused. Once refused is set, control_answer drops j and
// builds the error afresh, so an op need not undo what j already holds.
struct Answer {
	JsonLine j;
	std::optional<Refusal> refused;
};

// ---- The ops. Each takes its members, checks them all, then acts.

struct Op {
	const char *name;
	void (*run)(Simulator &, RunHooks &, ControlSession &, Members &, Answer &,
	            std::chrono::milliseconds wait_max);
};

// Must come after an op's last take: a member not yet taken would be reported as unknown. It must
// also come before the op acts, so that a misspelt member changes nothing.
std::optional<Refusal> no_more(const Members &m, const char *op)
{
	std::string k = m.left();
	if (k.empty())
		return std::nullopt;
	return bad("unknown member '" + k + "' for op '" + op + "'");
}

void op_hello(Simulator &, RunHooks &, ControlSession &, Members &m, Answer &a,
              std::chrono::milliseconds)
{
	// The assignment is the test: an engaged optional means refused. The other ops use the same
	// form.
	if ((a.refused = no_more(m, "hello")))
		return;
	a.j.num("v", control_version)
	    .str("tool", std::string("ipcm_sim (ipcm) ") + IPCM_VERSION_STRING);
}

void op_send(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
             std::chrono::milliseconds)
{
	const JsonValue *node = m.take("node"), *port = m.take("port"), *msg = m.take("msg_id"),
	                *param = m.take("param");
	if (!node || !port || !msg)
		return void(a.refused = bad("send: needs node, port and msg_id"));
	Node n{};
	uint64_t p = 0, id = 0;
	uint32_t value = 0;
	bool has_payload = false;
	std::vector<uint8_t> payload;
	// The chain stops at the first refusal, so the answer names one error, and a.refused is empty
	// when all checks pass. param is optional here; the rule that ties it to the payload follows
	// once both are known.
	if ((a.refused = node_of(node, false, &n)) || (a.refused = whole(port, "port", 255, &p)) ||
	    (a.refused = whole(msg, "msg_id", 127, &id)) ||
	    (param && (a.refused = param_of(param, &value))) ||
	    (a.refused = payload_of(m, &has_payload, &payload)) || (a.refused = no_more(m, "send")))
		return;
	// Equal means both or neither: true == true when two contents were given, false == false when
	// none was. An empty text or hex counts as a payload.
	if (bool(param) == has_payload)
		return void(a.refused = bad("send: give param, or a payload (text or hex)"));
	if (param) {
		sim.send_param(n, uint8_t(p), uint8_t(id), value);
		return;
	}
	// A negative position means nothing was placed in the pool. That is answered as "no_buffer"
	// and not "bad_request", so a client can tell a full pool from a malformed request.
	int pos =
	    sim.send_buffer(n, uint8_t(p), uint8_t(id), payload.data(), uint32_t(payload.size()));
	if (pos < 0)
		return void(a.refused = Refusal{"no_buffer", "the pool has no buffer for " +
		                                                 std::to_string(payload.size()) +
		                                                 " bytes"});
	a.j.num("pos", uint64_t(pos));
}

// The pointer goes into fault_table itself; null when no row has the name.
const FaultInfo *fault_named(const std::string &name)
{
	for (const FaultInfo &f : fault_table)
		if (name == f.option)
			return &f;
	return nullptr;
}

void op_fail(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
             std::chrono::milliseconds)
{
	const JsonValue *fault = m.take("fault");
	std::string name;
	if (!fault)
		return void(a.refused = bad("fail: needs fault"));
	if ((a.refused = string_of(fault, "fault", &name)))
		return;
	const FaultInfo *f = fault_named(name);
	if (!f) {
		std::string all;
		for (const FaultInfo &i : fault_table)
			all += (all.empty() ? "" : ", ") + std::string(i.option);
		return void(a.refused = bad("fault: unknown fault '" + name + "' (" + all + ")"));
	}
	// Stays 0 for a fault whose parts include neither NODE nor CODE.
	uint32_t target = 0;
	int value = f->value_default, count = f->count_default;
	// The fault's own parts decide which members are read. One that this fault does not use, such
	// as "code" for a fault without a CODE part, is never taken and so is refused by no_more
	// below.
	for (const std::string &part : fault_value_parts(*f)) {
		if (part == "NODE") {
			const JsonValue *node = m.take("node");
			Node n{};
			if (!node)
				return void(a.refused = bad(name + ": needs node"));
			if ((a.refused = node_of(node, f->target == FaultTarget::any_node, &n)))
				return;
			target = uint32_t(n);
		} else if (part == "CODE") {
			const JsonValue *code = m.take("code");
			uint64_t c = 0;
			if (!code)
				return void(a.refused = bad(name + ": needs code"));
			if ((a.refused = whole(code, "code", UINT32_MAX, &c)))
				return;
			target = uint32_t(c);
		} else {
			const char *key = part == "COUNT" ? "count" : "value";
			const JsonValue *v = m.take(key);
			std::string text;
			// Unlike node and code, count and value may be absent; the defaults from the fault's
			// row then stand.
			if (!v)
				continue;
			int *out = part == "COUNT" ? &count : &value;
			if ((a.refused = number_text(v, key, &text)))
				return;
			// The exact text "-1" is accepted for COUNT before the parser sees it. For every other
			// part, "-1" goes to parse_fault_part like any number.
			if (part == "COUNT" && text == "-1")
				*out = -1; // until cleared
			else if (!parse_fault_part(part, text, out))
				return void(a.refused =
				                bad(std::string(key) + ": " + text + " is no " +
				                    part + " (" + fault_part_rules + ")"));
		}
	}
	if ((a.refused = no_more(m, "fail")))
		return;
	sim.fail(f->kind, target, value, count);
}

void op_hang_up(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
                std::chrono::milliseconds)
{
	const JsonValue *node = m.take("node");
	Node n{};
	if (!node)
		return void(a.refused = bad("hang_up: needs node"));
	if ((a.refused = node_of(node, false, &n)) || (a.refused = no_more(m, "hang_up")))
		return;
	sim.hang_up(n);
}

void op_clear_faults(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
                     std::chrono::milliseconds)
{
	if ((a.refused = no_more(m, "clear_faults")))
		return;
	sim.clear_faults();
}

void op_accounts(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
                 std::chrono::milliseconds)
{
	if ((a.refused = no_more(m, "accounts")))
		return;
	// Read once, so the figures and the violations in the answer come from the same Accounts.
	Accounts acc = sim.accounts();
	put_accounts(a.j, acc);
	a.j.raw("violations", json_strings(acc.violations));
}

void op_capture(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
                std::chrono::milliseconds)
{
	const JsonValue *after = m.take("after");
	uint64_t from = 0;
	if ((after && (a.refused = whole(after, "after", UINT64_MAX, &from))) ||
	    (a.refused = no_more(m, "capture")))
		return;
	std::vector<std::string> events;
	// Starts at `from`, so an answer with no events gives the client's own "after" back. A client
	// can poll by sending each "last" as the next "after": with after 5 and seqs 4, 6 and 7,
	// events holds 6 and 7, last is 7, and the next request asks from there.
	uint64_t last = from;
	for (const Descriptor &d : sim.descriptors())
		if (d.seq > from) {
			events.push_back(descriptor_json(d));
			last = std::max(last, d.seq);
		}
	a.j.raw("events", json_array(events)).num("last", last);
}

void op_console(Simulator &sim, RunHooks &, ControlSession &, Members &m, Answer &a,
                std::chrono::milliseconds)
{
	if ((a.refused = no_more(m, "console")))
		return;
	a.j.raw("lines", json_strings(sim.console_lines()));
}

// What an "expect" looks for in a descriptor from the program.
struct Match {
	// An unset member matches anything; those set must all match.
	std::optional<Node> node;
	std::optional<uint8_t> port, msg_id;
	std::optional<bool> is_param;
	std::optional<uint32_t> param;
	std::optional<std::vector<uint8_t>> payload;

	// param and payload each imply the kind: a param never matches a buffer descriptor, nor a
	// payload a param descriptor. Asking for both therefore matches nothing and the wait runs out.
	bool operator()(const Descriptor &d) const
	{
		return d.to_rtos && (!node || d.node == *node) && (!port || d.port() == *port) &&
		       (!msg_id || d.msg_id() == *msg_id) &&
		       (!is_param || d.is_param() == *is_param) &&
		       (!param || (d.is_param() && d.word() == *param)) &&
		       (!payload || (!d.is_param() && d.payload == *payload));
	}
};

void op_expect(Simulator &sim, RunHooks &hooks, ControlSession &s, Members &m, Answer &a,
               std::chrono::milliseconds wait_max)
{
	Match want;
	const JsonValue *node = m.take("node"), *port = m.take("port"), *msg = m.take("msg_id"),
	                *kind = m.take("kind"), *param = m.take("param"),
	                *timeout = m.take("timeout_ms"), *after = m.take("after");
	// The search starts after the connection's last match unless "after" replaces that start for
	// this request.
	uint64_t v = 0, wait_ms = 5000, from = s.expect_after;
	Node n{};
	if (node) {
		if ((a.refused = node_of(node, false, &n)))
			return;
		want.node = n;
	}
	if (port) {
		if ((a.refused = whole(port, "port", 255, &v)))
			return;
		want.port = uint8_t(v);
	}
	if (msg) {
		if ((a.refused = whole(msg, "msg_id", 127, &v)))
			return;
		want.msg_id = uint8_t(v);
	}
	if (kind) {
		std::string k;
		if ((a.refused = string_of(kind, "kind", &k)))
			return;
		if (k != "param" && k != "buffer")
			return void(a.refused = bad("kind: expected param or buffer"));
		want.is_param = k == "param";
	}
	if (param) {
		uint32_t p = 0;
		if ((a.refused = param_of(param, &p)))
			return;
		want.param = p;
	}
	bool has_payload = false;
	std::vector<uint8_t> payload;
	if ((a.refused = payload_of(m, &has_payload, &payload)))
		return;
	// An empty payload that was given is still set, and then only a buffer descriptor with no
	// bytes matches.
	if (has_payload)
		want.payload = payload;
	if ((timeout && (a.refused = whole(timeout, "timeout_ms",
	                                   uint64_t(control_wait_max.count()), &wait_ms))) ||
	    (after && (a.refused = whole(after, "after", UINT64_MAX, &from))) ||
	    (a.refused = no_more(m, "expect")))
		return;

	using clock = std::chrono::steady_clock;
	// One deadline for the whole wait, on a clock that setting the system time does not move.
	// wait_max can shorten it below the timeout_ms asked for.
	const auto end = clock::now() + std::min(std::chrono::milliseconds(wait_ms), wait_max);
	// No single wait is longer than this, so the end of the program is noticed within about 20 ms
	// even when no descriptor arrives.
	constexpr auto slice = std::chrono::milliseconds(20);
	for (;;) {
		// Read before the records and acted on after them: a descriptor recorded just before the
		// program ended is still found. Testing only after the search could report "ended"
		// although one had come in between.
		bool ended = !hooks.running();
		// Counted before the look, so that one arriving meanwhile ends
		// the wait below; the records may hold fewer than the count.
		const uint64_t seen = sim.received_count(want.node ? *want.node : Node::anon);
		for (const Descriptor &d : sim.descriptors()) {
			if (d.seq > from && want(d)) {
				// Moves the session past this match, so a repeated expect finds the next one:
				// after a match at seq 3, seq 4 is the first considered. It is set even when
				// "after" was given, so a lower "after" can move the session back. A refused
				// expect leaves it alone.
				s.expect_after = d.seq;
				a.j.raw("event", descriptor_json(d));
				return;
			}
		}
		if (ended)
			return void(a.refused = Refusal{"ended", "the program has ended"});
		auto now = clock::now();
		// Tested after the search, so timeout_ms 0 still looks at the records once.
		if (now >= end)
			return void(a.refused =
			                Refusal{"timed_out", "no such descriptor within " +
			                                         std::to_string(wait_ms) + " ms"});
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
		// The result is not needed: woken or timed out, the loop searches the records again and
		// decides from them.
		static_cast<void>(
		    sim.wait_received(want.node ? *want.node : Node::anon, size_t(seen + 1),
		                      std::min<std::chrono::milliseconds>(left, slice)));
	}
}

void op_end(Simulator &, RunHooks &hooks, ControlSession &, Members &m, Answer &a,
            std::chrono::milliseconds)
{
	if ((a.refused = no_more(m, "end")))
		return;
	// Only asks for the end; the op does not wait for the program to stop, and the answer is still
	// "ok".
	hooks.end_run();
}

// The names clients put in "op". A new op needs a row here to be reachable.
constexpr Op ops[] = {
    {"hello", op_hello},
    {"send", op_send},
    {"fail", op_fail},
    {"hang_up", op_hang_up},
    {"clear_faults", op_clear_faults},
    {"accounts", op_accounts},
    {"capture", op_capture},
    {"console", op_console},
    {"expect", op_expect},
    {"end", op_end},
};

} // namespace

std::string control_error(const std::string &code, const std::string &message)
{
	return JsonLine().boolean("ok", false).str("code", code).str("error", message).text();
}

std::string control_answer(Simulator &sim, RunHooks &hooks, ControlSession &session,
                           std::string_view line, std::chrono::milliseconds wait_max)
{
	JsonObject o;
	std::string error;
	// The id is not known when the line cannot be parsed, so this error carries none.
	if (!ipcmcap::parse_object(line, &o, &error))
		return control_error("bad_request", "not a flat JSON object: " + error);
	Members m(std::move(o));
	Answer a;
	// The request's "id", given back as it came.
	const JsonValue *id = m.take("id");
	// Put in first, so the id leads the answer. Only a string or a whole number can be given back;
	// for any other kind the error itself goes without an id.
	if (id && id->kind == JsonValue::Kind::string)
		a.j.str("id", id->text);
	else if (id && id->kind == JsonValue::Kind::number && id->whole)
		a.j.num("id", id->number);
	else if (id)
		return control_error("bad_request", "id: expected a string or a whole number");
	// Taken here for every op; left in place, they would be unknown members to no_more.
	const JsonValue *v = m.take("v"), *op = m.take("op");
	std::string name;
	uint64_t version = 0;
	// A missing "v" is accepted. Any refusal from whole() becomes "bad_version" too, so "v":"1"
	// and "v":2 get the same code.
	if (v && (whole(v, "v", UINT32_MAX, &version) || version != control_version))
		a.refused = Refusal{"bad_version", "v: this simulator speaks version " +
		                                       std::to_string(control_version)};
	else if (!op)
		a.refused = bad("op: missing");
	else if (auto r = string_of(op, "op", &name))
		a.refused = r;
	const Op *found = nullptr;
	for (const Op &row : ops)
		if (name == row.name)
			found = &row;
	// An earlier refusal is kept: with no "op", name is empty and nothing is found, but the answer
	// still says "op: missing".
	if (!a.refused && !found)
		a.refused = bad("op: unknown op '" + name + "'");
	if (!a.refused) {
		a.j.boolean("ok", true);
		// found is not null here, since a null one was refused just above.
		found->run(sim, hooks, session, m, a, wait_max);
	}
	if (!a.refused)
		return a.j.text();
	// A new line, since a.j may already say "ok":true. id still points to valid data: the deque
	// keeps its elements in place while the op takes more members.
	JsonLine j;
	if (id && id->kind == JsonValue::Kind::string)
		j.str("id", id->text);
	else if (id)
		j.num("id", id->number);
	return j.boolean("ok", false)
	    .str("code", a.refused->code)
	    .str("error", a.refused->message)
	    .text();
}

} // namespace ipcmsim::runner
