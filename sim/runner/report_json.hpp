// SPDX-License-Identifier: MIT
//
// The final report as one JSON document (--report-format=json), for CI.
#ifndef IPCM_SIM_RUNNER_REPORT_JSON_HPP
#define IPCM_SIM_RUNNER_REPORT_JSON_HPP

#include <cstdio>
#include <string>
#include <vector>

#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

// The report's format name and version, in its "format" and "version".
constexpr const char *report_format_name = "ipcm-sim-report";
constexpr unsigned report_format_version = 1;

struct ReportFacts {
	int status = 0;                   // the runner's exit status
	std::string cause;                // why, in a line; "" for a run that succeeded
	std::vector<std::string> lines;   // the text report's lines
	std::vector<std::string> program; // the command run
};

// One JSON object on one line: format, version, status, cause, program,
// received (the program's descriptors, the first the simulator kept),
// received_total (all it sent, those not kept included), accounts,
// never_delivered, violations (those at exit), console, lines.
void write_report_json(FILE *f, const Simulator &sim, const std::vector<std::string> &violations,
                       const ReportFacts &facts);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_REPORT_JSON_HPP
