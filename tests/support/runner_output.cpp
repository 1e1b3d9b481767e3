// SPDX-License-Identifier: MIT
#include "runner_output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/json_string.hpp"
#include "log_lines.hpp"

namespace ipcmtest
{

// Starts a program under the runner and turns the text the runner leaves behind into structs that
// tests can compare. run_sim builds the command line, waits for the run through run_program and
// loads the trace into the Result. parse_trace then passes each trace line to parse_crossing,
// which first cuts any state suffix off the end and reads what is left from the front with a
// Cursor. crossings filters that list by direction and node, while parse_report reads the standard
// error text on its own.
const char *runner_path()
{
	return IPCM_SIM_RUNNER;
}

std::vector<std::string> sim_mode_options()
{
	// The kernel test bed sets this: the same runs against the driver's twin.
	const char *mode = std::getenv("IPCM_TEST_SIM_MODE");
	if (mode && std::strcmp(mode, "kernel") == 0)
		return {"--kernel"};
	return {};
}

Result run_sim(const std::vector<std::string> &sim_options, const std::string &program,
               const std::vector<std::string> &args, bool with_trace,
               const std::vector<std::string> &env)
{
	Scratch scratch;
	std::string trace_path = scratch.file("trace");
	std::vector<std::string> argv = sim_mode_options();
	argv.insert(argv.end(), sim_options.begin(), sim_options.end());
	if (with_trace)
		argv.push_back("--trace=" + trace_path);
	// Ends the runner's options, so that a program argument beginning with a dash is not read as
	// one of them.
	argv.push_back("--");
	argv.push_back(program);
	argv.insert(argv.end(), args.begin(), args.end());
	Result r = run_program(runner_path(), argv, env);
	// Must be read before returning: the trace lies in scratch, whose destructor removes it.
	if (with_trace)
		r.trace = read_file(trace_path);
	return r;
}

namespace
{

// Holds a reference, not a copy, so the string must outlive the cursor.
class Cursor
{
public:
	explicit Cursor(const std::string &s) : s_(s) {}
	std::string word()
	{
		while (at_ < s_.size() && s_[at_] == ' ')
			at_++;
		size_t b = at_;
		while (at_ < s_.size() && s_[at_] != ' ')
			at_++;
		return s_.substr(b, at_ - b);
	}
	bool number(uint32_t &v)
	{
		std::string w = word();
		if (w.empty())
			return false;
		char *end = nullptr;
		// Base 0 takes both forms the trace uses: "0x00001003" gives 4099 and "5" gives 5. The
		// whole word must be consumed, but v is overwritten even when the result is false.
		unsigned long x = std::strtoul(w.c_str(), &end, 0);
		v = static_cast<uint32_t>(x);
		return *end == '\0';
	}
	std::string rest()
	{
		while (at_ < s_.size() && s_[at_] == ' ')
			at_++;
		return s_.substr(at_);
	}

private:
	const std::string &s_;
	size_t at_ = 0;
};

// The payload's text: a JSON string that fills the rest of the line.
bool unquote(const std::string &q, std::string &out)
{
	size_t at = 0;
	const char *why = nullptr;
	out.clear();
	return ipcmcap::read_json_string(q, &at, &out, &why) && at == q.size();
}

// Two digits make one byte, so "4a6f" becomes "Jo"; an odd number of digits is refused.
bool unhex(const std::string &h, std::string &out)
{
	if (h.size() % 2)
		return false;
	out.clear();
	for (size_t i = 0; i < h.size(); i += 2) {
		char *end = nullptr;
		std::string two = h.substr(i, 2);
		long v = std::strtol(two.c_str(), &end, 16);
		if (*end != '\0')
			return false;
		out += static_cast<char>(v);
	}
	return true;
}

} // namespace

namespace
{

// Cuts " (queued #N)", " (delivered #N)" or " (dropped #N)" off the end of
// a line.
std::string cut_state(const std::string &line, Crossing &c)
{
	for (const char *state : {"queued", "delivered", "dropped"}) {
		std::string mark = std::string(" (") + state + " #";
		// Searched from the end, since payload text may contain the same words. An empty line
		// stops at the npos test, before back() would be called on it.
		size_t at = line.rfind(mark);
		if (at == std::string::npos || line.back() != ')')
			continue;
		// Drops the closing bracket: " (queued #12)" leaves "12".
		std::string num = line.substr(at + mark.size(), line.size() - 1 - at - mark.size());
		char *end = nullptr;
		unsigned long long id = std::strtoull(num.c_str(), &end, 10);
		if (num.empty() || *end)
			continue;
		c.state = state;
		c.id = id;
		return line.substr(0, at);
	}
	return line;
}

} // namespace

// Expects a fresh Crossing: fields the line does not mention keep their old values, and a stale
// state would upset the direction test.
bool parse_crossing(const std::string &whole, Crossing &c)
{
	const std::string line = cut_state(whole, c);
	Cursor k(line);
	std::string dir = k.word();
	if (dir != "app->rtos" && dir != "rtos->app")
		return false;
	c.to_rtos = dir == "app->rtos";
	if (c.to_rtos != c.state.empty())
		return false; // what the companion core sends, and only that, has a state
	c.node = k.word();
	uint32_t port, msg;
	if (k.word() != "port" || !k.number(port) || k.word() != "msg" || !k.number(msg))
		return false;
	c.port = port;
	c.msg_id = msg;
	std::string kind = k.word();
	if (kind == "param") {
		c.is_param = true;
		// The decimal repeat in brackets after the value is not read.
		return k.number(c.param);
	}
	if (kind != "buffer" || k.word() != "pos" || !k.number(c.pos) || k.word() != "len" ||
	    !k.number(c.len))
		return false;
	std::string rest = k.rest();
	for (const char *flag : {"flushed ", "NOT-FLUSHED "}) {
		if (rest.compare(0, std::strlen(flag), flag) == 0) {
			c.flushed = flag[0] == 'f';
			rest.erase(0, std::strlen(flag));
		}
	}
	if (rest.compare(0, 5, "text ") == 0)
		c.has_payload = unquote(rest.substr(5), c.payload);
	else if (rest.compare(0, 4, "hex ") == 0)
		c.has_payload = unhex(rest.substr(4), c.payload);
	else if (rest == "hex")
		c.has_payload = true; // len 0
	else
		return rest == "(payload outside the pool)";
	// The decoded size has to agree with the line's len: "a bc\n" unescapes to 5 bytes, matching
	// len 5.
	return c.has_payload && c.payload.size() == c.len;
}

std::vector<Crossing> parse_trace(const std::string &trace)
{
	std::vector<Crossing> v;
	for (const std::string &line : split_lines(trace)) {
		Crossing c;
		if (!parse_crossing(line, c)) {
			ADD_FAILURE() << "trace line not understood: " << line;
		} else if (c.state == "delivered" || c.state == "dropped") {
			bool found = false;
			for (Crossing &q : v) {
				// Skipping settled entries makes a second "delivered #12" a failure, unless #12
				// was queued again in between.
				if (q.to_rtos || q.id != c.id || q.delivered || q.dropped)
					continue;
				found = true;
				(c.state == "delivered" ? q.delivered : q.dropped) = true;
			}
			if (!found)
				ADD_FAILURE() << c.state << ", never queued: " << line;
		} else {
			// Only sent and queued lines add an entry, so the result keeps the order of the trace.
			v.push_back(c);
		}
	}
	return v;
}

std::vector<Crossing> crossings(const std::vector<Crossing> &all, bool to_rtos,
                                const std::string &node)
{
	std::vector<Crossing> v;
	for (const Crossing &c : all)
		if (c.to_rtos == to_rtos && c.node == node)
			v.push_back(c);
	return v;
}

Report parse_report(const std::string &err)
{
	Report r;
	for (const std::string &line : split_lines(err)) {
		// All three counts must be read for accounts to be set; lines matching none of the
		// branches are ignored.
		if (std::sscanf(line.c_str(), "ipcm_sim: pool: %lu taken, %lu returned, %lu held",
		                &r.taken, &r.returned, &r.held) == 3)
			r.accounts = true;
		else if (line == "ipcm_sim: no violations")
			r.clean = true;
		else if (line.compare(0, 21, "ipcm_sim: violation: ") == 0)
			r.violations.push_back(line.substr(21));
	}
	return r;
}

} // namespace ipcmtest
