// SPDX-License-Identifier: MIT
//
// ipcm_sim's options of the companion core: its console, its echo, the
// messages it queues, its log buffer, a scenario it plays.
#include "ipcmcli/parse.hpp"
#include "ipcmsim/scenarios.hpp"
#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

namespace
{

// Reads one --send value into a Send, dying on the first part that does not fit. For param the
// number goes into value and the payload stays empty; for text and hex the bytes go into payload
// and param stays false.
Send parse_send(const std::string &v)
{
	// At most five parts, so the last keeps its colons: msg:1:2:text:a:b sends the text a:b.
	auto f = split(v, ':', 5);
	if (f.size() != 5)
		die("--send=%s: expected NODE:PORT:MSG:param|text|hex:VALUE", v.c_str());
	Send s{};
	s.node = node_arg("--send", f[0], Nodes::channels);
	uint32_t port, msg;
	// Checked before the narrowing to uint8_t below, which would turn port 256 into 0.
	if (!parse_u32(f[1], &port) || port > 255)
		die("--send=%s: bad port", v.c_str());
	if (!parse_u32(f[2], &msg) || msg > 127)
		die("--send=%s: bad msg_id (0..127)", v.c_str());
	s.port = uint8_t(port);
	s.msg_id = uint8_t(msg);
	if (f[3] == "param") {
		s.param = true;
		int iv;
		// Tried as unsigned first, so that the whole 32-bit range is accepted, then as signed for
		// negative numbers: -1 is sent as 0xFFFFFFFF.
		if (!parse_u32(f[4], &s.value)) {
			if (!parse_int(f[4], &iv))
				die("--send=%s: bad parameter", v.c_str());
			s.value = uint32_t(iv);
		}
	} else if (f[3] == "text") {
		// Just the characters of the string, with no terminating zero added.
		s.payload.assign(f[4].begin(), f[4].end());
	} else if (f[3] == "hex") {
		if (!ipcmcli::parse_hex_bytes(f[4], &s.payload))
			die("--send=%s: bad hex bytes (pairs of hex digits)", v.c_str());
	} else {
		die("--send=%s: kind must be param, text or hex", v.c_str());
	}
	// Covers text and hex alike; a param message passes with its empty payload.
	if (s.payload.size() > len_max)
		die("--send=%s: payload longer than %u bytes", v.c_str(), len_max);
	return s;
}

std::string scenario_help()
{
	std::string s = "play the companion core's side of an exercise; a program that stops "
	                "following it (no progress for 3 s while the scenario waits) is ended:";
	// One line per registered scenario, read when the option table is first built; a scenario
	// registered after that would be missing from the help.
	for (const ScenarioEntry &e : scenarios())
		s += std::string("\n") + e.name + ": " + e.help;
	return s;
}

} // namespace

// The console, the echo, the messages queued before the program starts.
Rows companion_options()
{
	using S = Section;
	return {
	    {"--no-console", "", S::companion,
	     "port 2 of /dev/ipcm_anon is not a console (by default each text line "
	     "received there is shown on standard error as \"[rtos console] LINE\")",
	     nullptr, [](Options &o, const std::string &) { o.cfg.console = false; }},
	    {"--echo", "NODE", S::companion,
	     "send every descriptor received on NODE back to the program (NODE: anon or "
	     "msg); repeatable",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     Node n = node_arg("--echo", v, Nodes::channels);
		     // Any node other than anon counts as msg here, so a further node that carries
		     // descriptors would need its own branch. Naming the same node twice changes nothing.
		     if (n == Node::anon)
			     o.cfg.echo_anon = true;
		     else
			     o.cfg.echo_msg = true;
	     },
	     repeatable},
	    {"--send",
	     "NODE:PORT:MSG:param:VALUE\nNODE:PORT:MSG:text:STRING\nNODE:PORT:MSG:hex:"
	     "HEXBYTES",
	     S::companion,
	     "queue a parameter message, or a buffer message with that payload (a pool "
	     "buffer the companion core takes); NODE: msg or anon; it is queued at once "
	     "and "
	     "delivered when the program reads it; repeatable",
	     nullptr, [](Options &o, const std::string &v) { o.sends.push_back(parse_send(v)); },
	     repeatable},
	};
}

// The companion core's log buffer.
Rows log_options()
{
	using S = Section;
	return {
	    {"--log-text", "TEXT", S::companion, "text of the companion core's log buffer", nullptr,
	     [](Options &o, const std::string &v) {
		     o.log_text = v;
		     // Tells an empty text that was given from no --log-text at all; empty_ok below lets
		     // the empty value reach this point.
		     o.log_text_set = true;
	     },
	     empty_ok},
	    {"--log-file", "FILE", S::companion,
	     "text of the companion core's log buffer, taken from FILE and again whenever "
	     "FILE changes while the program runs",
	     nullptr, [](Options &o, const std::string &v) { o.log_file = v; }},
	};
}

// A scenario played, and what the echo corrupts.
Rows play_options()
{
	using S = Section;
	return {
	    {"--play", "SCENARIO", S::companion, scenario_help(), nullptr,
	     [](Options &o, const std::string &v) {
		     // Made only to check the name, so that an unknown scenario is refused while the
		     // options are parsed; the result is dropped and just the name is kept.
		     if (!make_scenario(v))
			     die("--play: unknown scenario '%s'", v.c_str());
		     o.play = v;
	     }},
	    {"--corrupt", "KIND[:N]", S::companion,
	     "with the echo, corrupt the Nth (default 1) message sent back: KIND payload "
	     "(first byte inverted) or param (parameter + 1); once for each KIND",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     // Split without a limit, so a third part is refused. payload:3 picks the third
		     // message, and param alone leaves nth at 1.
		     auto f = split(v, ':');
		     int nth = 1;
		     if (f.size() > 2 || (f[0] != "payload" && f[0] != "param") ||
		         (f.size() == 2 && (!parse_int(f[1], &nth) || nth < 1)))
			     die("--corrupt=%s: expected payload[:N] or param[:N]", v.c_str());
		     const bool param = f[0] == "param";
		     // The echo corrupts one message of each kind: a second N would
		     // quietly replace the first.
		     for (const auto &[kind, n] : o.corrupt)
			     if (kind == param)
				     die("--corrupt=%s: %s is corrupted already (--corrupt=%s:%d); "
				         "one "
				         "message of each KIND",
				         v.c_str(), f[0].c_str(), f[0].c_str(), n);
		     // Stored as (is it param, N), so param:2 becomes (true, 2). The option is marked
		     // repeatable so that the parser lets both kinds through; the loop above then refuses
		     // a kind given twice, which leaves at most two entries.
		     o.corrupt.push_back({param, nth});
	     },
	     repeatable},
	};
}

} // namespace ipcmsim::runner::rows
