// SPDX-License-Identifier: MIT
//
// Reading the values of ipcm_sim's options: numbers, seconds, nodes.
#include <climits>
#include <cstring>

#include "ipcmcli/parse.hpp"
#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

bool parse_u32(const std::string &s, uint32_t *out)
{
	return ipcmcli::parse_uint(s, UINT32_MAX, out);
}

bool parse_int(const std::string &s, int *out)
{
	// Parsed in 64 bits within int's limits, so the cast loses nothing; on failure *out is left as
	// it was.
	int64_t v;
	if (!ipcmcli::parse_int(s, INT_MIN, INT_MAX, &v))
		return false;
	*out = int(v);
	return true;
}

std::string hex(uint32_t v)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%X", v);
	return buf;
}

bool parse_errno(const std::string &s, int *out)
{
	// strerrorname_np returns null for a number the C library has no name for. parse_int has
	// stored the number by then, so *out may hold a refused value when this returns false.
	return parse_int(s, out) && *out > 0 && *out < 4096 && strerrorname_np(*out);
}

void pair32(const std::string &opt, const std::string &v, uint32_t *x, uint32_t *y)
{
	// Split without a limit, so that 1,2,3 yields three parts and is refused.
	auto f = split(v, ',');
	if (f.size() != 2 || !parse_u32(f[0], x) || !parse_u32(f[1], y))
		die("%s=%s: expected ADDR,SIZE", opt.c_str(), v.c_str());
}

void num32(const std::string &opt, const std::string &v, uint32_t *x)
{
	if (!parse_u32(v, x))
		die("%s=%s: not a number", opt.c_str(), v.c_str());
}

std::string at_most()
{
	return "at most " + std::to_string(long(number_max));
}

void set_seconds(const char *name, const std::string &s, double *out)
{
	int64_t ms;
	// Read as whole milliseconds: 0.25 becomes 250 and is stored as 0.25 again. A value that comes
	// to 0 ms is refused.
	if (!ipcmcli::parse_seconds(s, uint32_t(number_max), &ms) || ms == 0)
		die("%s=%s: expected SECONDS, a number above 0 and at most %.0f", name, s.c_str(),
		    number_max);
	*out = double(ms) / 1000;
}

namespace
{

bool takes(Nodes set, Node n)
{
	return set == Nodes::any || carries_descriptors(n);
}

} // namespace

std::string node_words(Nodes set)
{
	std::string s;
	for (const NodeInfo &i : node_table)
		if (takes(set, i.node))
			s += (s.empty() ? "" : ", ") + std::string(i.short_name);
	return s;
}

Node node_arg(const std::string &opt, const std::string &s, Nodes set)
{
	// Kept as an int until the check, since a negative result means that no node has this name.
	int n = node_of_word(s);
	if (n < 0)
		die("%s: unknown node '%s'", opt.c_str(), s.c_str());
	if (!takes(set, Node(n)))
		die("%s: node '%s' carries no descriptors (NODE: %s)", opt.c_str(), s.c_str(),
		    node_words(set).c_str());
	return Node(n);
}

} // namespace ipcmsim::runner::rows
