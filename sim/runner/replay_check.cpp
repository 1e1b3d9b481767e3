// SPDX-License-Identifier: MIT
//
// Comparing the program's traffic with a capture.
#include "runner/replay_check.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace ipcmsim::runner
{

namespace
{

using ipcmcap::Event;
using ipcmcap::Fields;

// Splits the two message lists by node, aligns each pair of sequences, and turns what lies between
// matches into missing, extra or differing records, which are then counted and printed.
// check_replay() runs compare() once per node, and compare() walks the edit string that align()
// returns. The records point into the caller's two vectors, so these must not change before the
// report is written. One Mask is handed down the whole path, so that the alignment, the stated
// reason and the payload rows agree on which bytes count.
constexpr size_t shown_max = 20;       // divergences shown in detail
// Cells are 32-bit, so the table takes at most 16 MiB. A middle of 2047 by 2047 messages just
// fits, since each side adds one cell.
constexpr size_t table_max = 4u << 20; // cells of the alignment table
constexpr size_t payload_rows_max = 4; // rows of a payload diff
constexpr size_t summary_bytes = 32;   // payload bytes in a one-line summary

// The payload bytes a check does not compare.
class Mask
{
public:
	explicit Mask(const Ignored &ranges)
	{
		// Both ends are included: the range 4..7 grows the vector to 8 entries and marks four of
		// them. Ranges may overlap.
		for (const auto &[first, last] : ranges) {
			// Only ever grows: a range with a lower end that comes later must not cut off bytes
			// already marked.
			if (skip_.size() <= last)
				skip_.resize(last + 1, false);
			for (uint32_t i = first; i <= last; i++)
				skip_[i] = true;
		}
	}
	bool ignored(size_t i) const { return i < skip_.size() && skip_[i]; }

private:
	std::vector<bool> skip_;
};

bool same_payload(const std::vector<uint8_t> &r, const std::vector<uint8_t> &a, const Mask &m)
{
	// A different length is a difference even when the surplus bytes are all ignored.
	if (r.size() != a.size())
		return false;
	for (size_t i = 0; i < r.size(); i++)
		if (r[i] != a[i] && !m.ignored(i))
			return false;
	return true;
}

bool same(const Event &r, const Event &a, const Mask &m)
{
	const Fields f = r.fields();
	// The first four bytes are compared raw; the rest goes through the decoded fields, so that a
	// buffer's position can be left out.
	if (std::memcmp(r.bytes.data(), a.bytes.data(), 4) != 0)
		return false;
	if (f.is_param)
		return f.word == a.fields().word;
	return f.len() == a.fields().len() && r.has_payload == a.has_payload &&
	       same_payload(r.payload, a.payload, m);
}

bool similar(const Event &r, const Event &a)
{
	// Weaker than same(): length, payload and parameter may differ. compare() uses it to pair the
	// leftovers of a gap.
	const Fields f = r.fields(), g = a.fields();
	return f.port == g.port && f.msg_id == g.msg_id && f.is_param == g.is_param;
}

// One message on one line: node, fields, payload (the first bytes).
std::string summary(const Event &e)
{
	const Fields f = e.fields();
	std::string s = e.node + " " + ipcmcap::describe(f);
	if (f.is_param)
		return s;
	if (!e.has_payload)
		return s + " (payload outside the pool)";
	const size_t n = std::min(e.payload.size(), summary_bytes);
	const char *more = e.payload.size() > n ? "..." : "";
	// The whole payload decides between text and hex, not just the part shown, so a binary byte
	// after the 32nd still gives hex.
	if (ipcmcap::is_text(e.payload.data(), e.payload.size())) {
		s += " text \"";
		ipcmcap::append_escaped(s, e.payload.data(), n, ipcmcap::c_escapes);
		// The dots stand outside the closing quote, so they cannot be taken for payload.
		return s + "\"" + more;
	}
	return s + " hex " + ipcmcap::hex(e.payload.data(), n) + more;
}

std::string num(const char *what, uint32_t capture, uint32_t program, bool in_hex = false)
{
	char b[128];
	std::snprintf(b, sizeof b,
	              in_hex ? "%s 0x%x in the capture, 0x%x from the program"
	                     : "%s %u in the capture, %u from the program",
	              what, capture, program);
	return b;
}

// The first field in which two messages differ, decoded.
std::string first_difference(const Event &r, const Event &a, const Mask &m)
{
	const Fields f = r.fields(), g = a.fields();
	if (f.port != g.port)
		return num("port", f.port, g.port);
	if (f.msg_id != g.msg_id)
		return num("msg_id", f.msg_id, g.msg_id);
	// Must precede the checks below: once the kinds agree, f.is_param speaks for both messages.
	if (f.is_param != g.is_param)
		return std::string("a ") + (f.is_param ? "parameter" : "buffer") +
		       " message in the capture, a " + (g.is_param ? "parameter" : "buffer") +
		       " message from the program";
	if (f.reserved != g.reserved)
		return num("reserved", f.reserved, g.reserved, true);
	if (f.is_param)
		return num("param", f.word, g.word, true);
	if (f.len() != g.len())
		return num("len", f.len(), g.len());
	if (r.has_payload != a.has_payload)
		return std::string("the payload lay ") + (r.has_payload ? "inside" : "outside") +
		       " the pool in the capture, " + (a.has_payload ? "inside" : "outside") +
		       " from the program";
	for (size_t i = 0; i < r.payload.size(); i++)
		if (r.payload[i] != a.payload[i] && !m.ignored(i)) {
			char b[96];
			std::snprintf(
			    b, sizeof b,
			    "payload byte %zu: 0x%02x in the capture, 0x%02x from the program", i,
			    r.payload[i], a.payload[i]);
			return b;
		}
	return "no difference";
}

// The rows of 16 bytes in which two payloads differ, in hex ("--" past
// either's end).
std::vector<std::string> payload_diff(const std::vector<uint8_t> &r, const std::vector<uint8_t> &a,
                                      const Mask &m)
{
	std::vector<std::string> lines;
	const size_t n = std::max(r.size(), a.size());
	size_t rows = 0;
	for (size_t at = 0; at < n; at += 16) {
		bool differs = false;
		// A byte that only one side has counts as differing, ignored or not. With 20 bytes against
		// 16, the second row differs in its first four columns.
		for (size_t i = at; i < at + 16 && i < n; i++)
			differs |=
			    i >= r.size() || i >= a.size() || (r[i] != a[i] && !m.ignored(i));
		if (!differs)
			continue;
		// The fifth differing row only adds the notice, so exactly four differing rows end without
		// it.
		if (rows++ == payload_rows_max) {
			lines.push_back("  payload ... more rows differ");
			break;
		}
		// Each row gives three lines: the capture's bytes, the program's, and carets under those
		// that differ. Every cell is three characters wide and the three heads are equally long,
		// which keeps the carets in their columns.
		for (int side = 0; side < 3; side++) {
			char head[40];
			std::snprintf(head, sizeof head,
			              side == 0   ? "  payload %04zx capture:"
			              : side == 1 ? "               program:"
			                          : "                       ",
			              at);
			std::string s = head;
			for (size_t i = at; i < at + 16 && i < n; i++) {
				const bool diff = i >= r.size() || i >= a.size() ||
				                  (r[i] != a[i] && !m.ignored(i));
				const std::vector<uint8_t> &p = side == 0 ? r : a;
				if (side == 2)
					s += diff ? " ^^" : "   ";
				else if (i < p.size())
					s += " " + ipcmcap::hex(&p[i], 1);
				else
					s += " --";
			}
			while (!s.empty() && s.back() == ' ')
				s.pop_back();
			lines.push_back(s);
		}
	}
	return lines;
}

// The kind says which pointers are set, the other being null, and its value indexes the counts in
// check_replay(). The events are borrowed, not owned.
struct Divergence {
	enum Kind { missing, extra, differing } kind;
	const Event *recorded; // missing, differing
	const Event *sent;     // extra, differing
	size_t nth;            // the program's message on its node, from 1
};

// The edit between r and a: 'm' match, 'r' recorded only, 'a' sent only.
std::string align(const std::vector<const Event *> &r, const std::vector<const Event *> &a,
                  const Mask &mask)
{
	// Trimming the equal head and tail leaves the table only the part that changed.
	size_t pre = 0;
	while (pre < r.size() && pre < a.size() && same(*r[pre], *a[pre], mask))
		pre++;
	size_t post = 0;
	// Subtracting pre keeps a message from being counted in both head and tail. If a is r's two
	// messages sent and then the second one again, pre takes 2 and post stays 0, giving "mma".
	while (post < r.size() - pre && post < a.size() - pre &&
	       same(*r[r.size() - 1 - post], *a[a.size() - 1 - post], mask))
		post++;
	const size_t n = r.size() - pre - post, m = a.size() - pre - post;
	std::string middle;
	if ((n + 1) * (m + 1) > table_max) {
		// Too large for the table: no matches are sought in the middle, which becomes a single gap
		// for compare() to pair by similar().
		middle = std::string(n, 'r') + std::string(m, 'a');
	} else {
		// The longest common subsequence, from the ends.
		std::vector<uint32_t> t((n + 1) * (m + 1), 0);
		// at(i, j) is the most matches possible between r's middle from i on and a's from j on.
		// The extra row and column stay 0, as an empty rest matches nothing.
		auto at = [&](size_t i, size_t j) -> uint32_t & { return t[i * (m + 1) + j]; };
		// Runs backwards because each cell needs its neighbours at i + 1 and j + 1.
		for (size_t i = n; i-- > 0;)
			for (size_t j = m; j-- > 0;)
				at(i, j) = same(*r[pre + i], *a[pre + j], mask)
				               ? at(i + 1, j + 1) + 1
				               : std::max(at(i + 1, j), at(i, j + 1));
		size_t i = 0, j = 0;
		while (i < n || j < m) {
			// Taking a match as soon as both heads agree never costs a longer alignment. With B C
			// recorded and C D sent, B is dropped since at(1, 0) is 1 and at(0, 1) is 0, then C
			// matches and D remains: "rma".
			if (i < n && j < m && same(*r[pre + i], *a[pre + j], mask)) {
				middle += 'm';
				i++, j++;
			} else if (j >= m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
				// A tie also lands here, so recorded messages come before sent ones.
				middle += 'r';
				i++;
			} else {
				middle += 'a';
				j++;
			}
		}
	}
	return std::string(pre, 'm') + middle + std::string(post, 'm');
}

// The divergences of one node's messages; counts the matches.
void compare(const std::vector<const Event *> &r, const std::vector<const Event *> &a,
             const Mask &m, size_t *matched, std::vector<Divergence> *out)
{
	const std::string edit = align(r, a, m);
	// i counts recorded messages and j sent ones. The edit string holds one letter for each
	// message or matched pair, so neither can run past its vector.
	size_t i = 0, j = 0, k = 0;
	while (k < edit.size()) {
		if (edit[k] == 'm') {
			(*matched)++;
			i++, j++, k++;
			continue;
		}
		// A gap between matches.
		std::vector<size_t> gone, came;
		for (; k < edit.size() && edit[k] != 'm'; k++)
			edit[k] == 'r' ? gone.push_back(i++) : came.push_back(j++);
		std::vector<bool> paired(came.size(), false);
		// Each recorded message takes the first similar sent one still free. With two similar ones
		// recorded and one sent, the first is differing and the second missing.
		for (size_t g : gone) {
			size_t c = 0;
			while (c < came.size() && (paired[c] || !similar(*r[g], *a[came[c]])))
				c++;
			if (c < came.size()) {
				paired[c] = true;
				out->push_back(
				    {Divergence::differing, r[g], a[came[c]], came[c] + 1});
			} else {
				out->push_back({Divergence::missing, r[g], nullptr, 0});
			}
		}
		// What no recorded message claimed is extra, listed after the gap's other divergences.
		for (size_t c = 0; c < came.size(); c++)
			if (!paired[c])
				out->push_back(
				    {Divergence::extra, nullptr, a[came[c]], came[c] + 1});
	}
}

} // namespace

bool check_replay(const std::vector<Event> &recorded, const std::vector<Event> &sent,
                  const Ignored &ignored, FILE *report, bool quiet)
{
	const Mask m(ignored);
	// Nodes in order of first appearance, the capture's first. A node found on one side only is
	// compared with an empty list, so all its messages are missing or extra.
	std::vector<std::string> nodes;
	for (const std::vector<Event> *v : {&recorded, &sent})
		for (const Event &e : *v)
			if (std::find(nodes.begin(), nodes.end(), e.node) == nodes.end())
				nodes.push_back(e.node);
	size_t matched = 0;
	std::vector<Divergence> div;
	for (const std::string &node : nodes) {
		std::vector<const Event *> r, a;
		for (const Event &e : recorded)
			if (e.node == node)
				r.push_back(&e);
		for (const Event &e : sent)
			if (e.node == node)
				a.push_back(&e);
		compare(r, a, m, &matched, &div);
	}
	size_t count[3] = {};
	for (const Divergence &d : div)
		count[d.kind]++;
	if (quiet && div.empty())
		return false;
	std::fprintf(report,
	             "ipcm_sim: replay-check: %zu matched, %zu missing, %zu extra, %zu differing "
	             "(%zu outbound in the capture, %zu sent by the program)\n",
	             matched, count[Divergence::missing], count[Divergence::extra],
	             count[Divergence::differing], recorded.size(), sent.size());
	if (quiet)
		return true;
	if (recorded.empty() && !sent.empty())
		std::fprintf(report, "ipcm_sim: replay-check: the capture holds no outbound "
		                     "descriptor (ipcmctl record captures only what arrives)\n");
	// The limit is shared by all nodes, so early ones can use it up.
	for (size_t k = 0; k < div.size() && k < shown_max; k++) {
		const Divergence &d = div[k];
		const char *prefix = "ipcm_sim: replay-check:";
		if (d.kind == Divergence::missing) {
			std::fprintf(report, "%s missing: capture line %zu: %s\n", prefix,
			             d.recorded->line, summary(*d.recorded).c_str());
		} else if (d.kind == Divergence::extra) {
			std::fprintf(report, "%s extra: the program's message %zu on %s: %s\n",
			             prefix, d.nth, d.sent->node.c_str(), summary(*d.sent).c_str());
		} else {
			std::fprintf(
			    report,
			    "%s differing: capture line %zu, the program's message %zu on %s: "
			    "%s\n",
			    prefix, d.recorded->line, d.nth, d.sent->node.c_str(),
			    first_difference(*d.recorded, *d.sent, m).c_str());
			std::fprintf(report, "%s   capture: %s\n", prefix,
			             summary(*d.recorded).c_str());
			std::fprintf(report, "%s   program: %s\n", prefix,
			             summary(*d.sent).c_str());
			for (const std::string &l :
			     payload_diff(d.recorded->payload, d.sent->payload, m))
				std::fprintf(report, "%s %s\n", prefix, l.c_str());
		}
	}
	if (div.size() > shown_max)
		std::fprintf(report, "ipcm_sim: replay-check: ... and %zu more divergences\n",
		             div.size() - shown_max);
	if (div.empty())
		std::fprintf(report, "ipcm_sim: replay-check: no divergence\n");
	return !div.empty();
}

} // namespace ipcmsim::runner
