// SPDX-License-Identifier: MIT
//
// ipcm_sim's fault options: one per row of the fault table, its value's
// parts read by the rules the usage text states.
#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

// The target (a node or a request code), the value, the count.
std::vector<std::string> fault_parts(const FaultInfo &f)
{
	std::vector<std::string> parts;
	if (f.target == FaultTarget::code)
		parts.push_back("CODE");
	else if (f.target != FaultTarget::none)
		parts.push_back("NODE");
	if (f.value)
		parts.push_back(f.value);
	if (f.counted)
		parts.push_back("COUNT");
	return parts;
}

const char *const part_rules = "ERRNO is an errno value the C library knows (1..4095), "
                               "RESULT a write's result (-4095..8), POS a pool position "
                               "(0..1048575), COUNT 1 or more";

bool parse_part(const std::string &name, const std::string &s, int *out)
{
	if (name == "ERRNO")
		return parse_errno(s, out);
	if (!parse_int(s, out))
		return false;
	if (name == "RESULT")
		return *out >= -4095 && *out <= 8;
	if (name == "POS")
		return *out >= 0 && *out <= 0xFFFFF;
	if (name == "COUNT")
		return *out >= 1;
	return true;
}

namespace
{

Nodes fault_nodes(const FaultInfo &f)
{
	return f.target == FaultTarget::any_node ? Nodes::any : Nodes::channels;
}

// "NODE[:ERRNO[:COUNT]]": the first part, then the others, each optional;
// "" for a fault with no part (a flag).
std::string fault_form(const FaultInfo &f)
{
	std::vector<std::string> parts = fault_parts(f);
	std::string form;
	for (size_t i = 0; i < parts.size(); i++)
		form += (i ? "[:" : "") + parts[i];
	return form + std::string(parts.empty() ? 0 : parts.size() - 1, ']');
}

// A fault's option, planned in the order given.
void plan_fault(const FaultInfo &f, Options &o, const std::string &v)
{
	const std::string opt = std::string("--") + f.option;
	PlannedFault p{f.kind, 0, f.value_default, f.count_default};
	const std::vector<std::string> names = fault_parts(f);
	const std::vector<std::string> parts =
	    names.empty() ? std::vector<std::string>{} : split(v, ':');
	bool ok = parts.size() <= names.size();
	const std::string *node = nullptr;
	for (size_t i = 0; ok && i < parts.size(); i++) {
		if (names[i] == "NODE")
			node = &parts[i];
		else if (names[i] == "CODE")
			ok = parse_u32(parts[i], &p.target);
		else if (names[i] == "COUNT")
			ok = parse_part(names[i], parts[i], &p.count);
		else
			ok = parse_part(names[i], parts[i], &p.value);
	}
	if (!ok)
		die("%s=%s: expected %s (%s)", opt.c_str(), v.c_str(), fault_form(f).c_str(),
		    part_rules);
	if (node)
		p.target = uint32_t(node_arg(opt, *node, fault_nodes(f)));
	o.faults.push_back(p);
}

} // namespace

Rows fault_options()
{
	Rows t;
	for (const FaultInfo &f : fault_table) {
		std::string help = f.help;
		if (f.target == FaultTarget::node || f.target == FaultTarget::any_node)
			help += " (NODE: " + node_words(fault_nodes(f)) + ")";
		// A fault aimed at a node or a request is planned once for each.
		const bool many = f.target != FaultTarget::none;
		if (many)
			help += "; repeatable";
		t.push_back({std::string("--") + f.option, fault_form(f), Section::faults, help,
		             nullptr,
		             [&f](Options &o, const std::string &v) { plan_fault(f, o, v); },
		             many ? repeatable : one_value});
	}
	return t;
}

} // namespace ipcmsim::runner::rows
