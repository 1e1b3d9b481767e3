// SPDX-License-Identifier: MIT
//
// Decoding descriptors for the trace and the report.
#include "runner/report.hpp"

#include <cinttypes>
#include <cstring>

#include "capture/descriptor.hpp"

namespace ipcmsim::runner
{

namespace
{

// Lines of one kind (received descriptors, buffers never delivered or held
// at exit) the report shows one by one before it only counts them.
constexpr size_t report_shown = 20;

// One byte outside printable ASCII, tab, newline, carriage return and zero turns the whole payload
// into hex: 'a', 'b', 0x01 gives "hex 616201". An empty payload counts as text.
std::string quote_payload(const std::vector<uint8_t> &p)
{
	bool text = true;
	for (uint8_t c : p)
		if (c < 0x20 && c != '\n' && c != '\t' && c != '\r' && c != 0)
			text = false;
		else if (c >= 0x7f)
			text = false;
	std::string s;
	char buf[8];
	if (text) {
		// A JSON string, as the capture writes its text.
		s = "text \"";
		ipcmcap::append_escaped(s, p.data(), p.size(), ipcmcap::json_escapes);
		return s + "\"";
	}
	s = "hex ";
	for (uint8_t c : p) {
		std::snprintf(buf, sizeof buf, "%02x", c);
		s += buf;
	}
	return s;
}

} // namespace

std::string ConsoleCount::shown(const std::string &line)
{
	std::string s;
	s.reserve(line.size());
	for (char ch : line) {
		// Where char is signed, 0xE9 would reach snprintf as a negative int and not print as \xE9.
		auto c = uint8_t(ch);
		if (c >= 0x20 && c < 0x7f) {
			s += ch;
			continue;
		}
		char buf[8];
		std::snprintf(buf, sizeof buf, "\\x%02X", c);
		s += buf;
		// Adds up over all calls on this object, not per line.
		escaped_++;
	}
	return s;
}

std::string describe(const Descriptor &d, bool with_flush)
{
	char buf[160];
	// A parameter message has no position, length or payload to show, so it returns early.
	if (d.is_param()) {
		std::snprintf(buf, sizeof buf, "%s %-9s port %u msg %u param 0x%08x (%u)",
		              d.to_rtos ? "app->rtos" : "rtos->app", node_name(d.node), d.port(),
		              d.msg_id(), d.word(), d.word());
		return buf;
	}
	std::snprintf(buf, sizeof buf, "%s %-9s port %u msg %u buffer pos 0x%05x len %u",
	              d.to_rtos ? "app->rtos" : "rtos->app", node_name(d.node), d.port(),
	              d.msg_id(), d.pos(), d.len());
	std::string s = buf;
	if (with_flush && d.to_rtos)
		s += d.flushed ? " flushed" : " NOT-FLUSHED";
	// The payload is quoted only when its size equals the descriptor's length; otherwise it is
	// reported as outside the pool.
	if (d.payload.size() == d.len())
		s += " " + quote_payload(d.payload);
	else
		s += " (payload outside the pool)";
	return s;
}

std::string trace_line(const Descriptor &d)
{
	std::string s = describe(d, true);
	// The dropped flag is tested first and so wins if both flags are set. Messages to the
	// companion core get no suffix.
	if (!d.to_rtos)
		s += (d.dropped     ? " (dropped #"
		      : d.delivered ? " (delivered #"
		                    : " (queued #") +
		     std::to_string(d.seq) + ")";
	return s;
}

uint64_t received_total(const Simulator &sim)
{
	uint64_t n = 0;
	for (const NodeInfo &node : node_table)
		n += sim.received_count(node.node);
	return n;
}

void write_report(FILE *f, const Simulator &sim, const std::vector<std::string> &violations,
                  bool quiet)
{
	Accounts acc = sim.accounts();
	if (!quiet) {
		size_t shown = 0;
		for (auto &d : sim.descriptors()) {
			if (!d.to_rtos || shown == report_shown)
				continue;
			shown++;
			// Skips the direction, which is the same on every line here: only to_rtos descriptors
			// get this far, so the text starts with exactly these characters.
			std::fprintf(f, "ipcm_sim: received %s\n",
			             describe(d, true).c_str() + strlen("app->rtos "));
		}
		const uint64_t received = received_total(sim);
		// The total comes from the simulator's counters, not from the loop: with 25 received and
		// 20 listed, this line says 25.
		if (received > shown)
			std::fprintf(f, "ipcm_sim: ... %" PRIu64 " descriptors received in all\n",
			             received);
		std::fprintf(f,
		             "ipcm_sim: pool: %" PRIu64 " taken, %" PRIu64 " returned, %zu held\n",
		             acc.taken, acc.returned, acc.held.size());
	}
	// Not the program's doing: the companion core queued them, the program
	// never read their descriptors.
	size_t undelivered = 0;
	// The queued test comes first, so that only queued buffers are counted, and counting goes on
	// past the limit for the total below.
	for (const Accounts::Held &h : acc.held)
		if (h.queued && ++undelivered <= report_shown)
			std::fprintf(f,
			             "ipcm_sim: never delivered: pos 0x%x size %u, queued for the "
			             "program by the companion core and never read\n",
			             h.pos, h.size);
	if (undelivered > report_shown)
		std::fprintf(f, "ipcm_sim: ... %zu buffers never delivered in all\n", undelivered);
	// Buffers held at the end: the first shown, like the received ones,
	// and all counted.
	const std::string held = "held at exit: ";
	size_t held_count = 0;
	for (auto &v : violations) {
		if (v.compare(0, held.size(), held) == 0 && ++held_count > report_shown)
			continue;
		std::fprintf(f, "ipcm_sim: violation: %s\n", v.c_str());
	}
	if (held_count > report_shown)
		std::fprintf(f, "ipcm_sim: violation: ... %zu buffers held at exit in all\n",
		             held_count);
	if (!quiet && violations.empty())
		std::fprintf(f, "ipcm_sim: no violations\n");
}

} // namespace ipcmsim::runner
