// SPDX-License-Identifier: MIT
//
// Writing the JSON report.
#include "runner/report_json.hpp"

#include "capture/json.hpp"
#include "runner/json_forms.hpp"
#include "runner/report.hpp"

namespace ipcmsim::runner
{

void write_report_json(FILE *f, const Simulator &sim, const std::vector<std::string> &violations,
                       const ReportFacts &facts)
{
	// Taken once, so the accounts object and the never_delivered list come from the same snapshot.
	const Accounts acc = sim.accounts();
	std::vector<std::string> received, never;
	// This list holds what the simulator recorded, without the text report's limit of 20 lines;
	// received_total() counts past it.
	for (const Descriptor &d : sim.descriptors())
		if (d.to_rtos)
			received.push_back(descriptor_json(d));
	for (const Accounts::Held &h : acc.held)
		if (h.queued)
			never.push_back(
			    ipcmcap::JsonLine().num("pos", h.pos).num("size", h.size).text());
	// Built as an object of its own, then nested by raw(), which is given text that is already
	// JSON.
	ipcmcap::JsonLine accounts;
	put_accounts(accounts, acc);
	ipcmcap::JsonLine j;
	j.str("format", report_format_name)
	    .num("version", report_format_version)
	    .num("status", uint64_t(facts.status))
	    .str("cause", facts.cause)
	    .raw("program", json_strings(facts.program))
	    .raw("received", json_array(received))
	    .num("received_total", received_total(sim))
	    .raw("accounts", accounts.text())
	    .raw("never_delivered", json_array(never))
	    .raw("violations", json_strings(violations))
	    .raw("console", json_strings(sim.console_lines()))
	    .raw("lines", json_strings(facts.lines));
	std::fprintf(f, "%s\n", j.text().c_str());
	// Hands the line to the system now rather than when f is closed.
	std::fflush(f);
}

} // namespace ipcmsim::runner
