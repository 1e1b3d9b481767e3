// SPDX-License-Identifier: MIT
//
// ipcm_sim's options of what it writes: the trace, the report.
#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

// What the runner writes: the trace, the report, strictness.
Rows output_options()
{
	using S = Section;
	// The third field from the end of a layout row's list, the printer, is nullptr here, because
	// these settings live in Options itself and not in its Config. The setters of --trace and
	// --report just store the path. Outputs opens both together, which is how it can notice that
	// they name one file. --quiet and --strict have an empty argument form, and their setters
	// ignore the string.
	return {
	    {"--trace", "FILE", S::output,
	     "write every descriptor that crosses to FILE, decoded (direction, node, port, "
	     "msg_id, type, param or pos/len, payload as text (a JSON string) or hex; what "
	     "the companion core sends, once as queued and once as delivered when the "
	     "program reads it, "
	     "or as dropped when the library's uninit drain takes it unseen); "
	     "- for standard error; a descriptor path such as /dev/stdout is appended to",
	     nullptr, [](Options &o, const std::string &v) { o.trace = v; }},
	    {"--trace-format", "text|jsonl|pcapng", S::output,
	     "how --trace writes: text (default), one decoded line per descriptor; jsonl, "
	     "the capture format that --replay reads (a header line, then one JSON object "
	     "per descriptor with its time, bytes, fields and payload); pcapng, the same "
	     "for Wireshark and tshark (link type USER0, 147), which --replay also reads",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     // The names are compared exactly, so "JSONL" or an empty value ends in die.
		     if (v == "text")
			     o.trace_format = TraceFormat::text;
		     else if (v == "jsonl")
			     o.trace_format = TraceFormat::jsonl;
		     else if (v == "pcapng")
			     o.trace_format = TraceFormat::pcapng;
		     else
			     die("--trace-format=%s: expected text, jsonl or pcapng", v.c_str());
	     }},
	    {"--report", "FILE", S::output,
	     "write the final report to FILE instead of standard error (- also; the same "
	     "FILE as --trace keeps both, in order)",
	     nullptr, [](Options &o, const std::string &v) { o.report = v; }},
	    {"--report-format", "text|json", S::output,
	     "how the report is written: text (default), readable lines; json, one JSON "
	     "object (status, cause, received descriptors, accounts, never-delivered "
	     "buffers, violations, console lines and the text report's lines)",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     // Checked before the assignment, which turns everything but "json" into false:
		     // without this test a misspelt "jsn" would silently give the text report.
		     if (v != "text" && v != "json")
			     die("--report-format=%s: expected text or json", v.c_str());
		     // Writes false for "text" instead of leaving the field alone, so the result does not
		     // depend on what it held before.
		     o.report_json = v == "json";
	     }},
	    {"--quiet", "", S::output,
	     "report only violations (and a failed --replay-check's counts)", nullptr,
	     [](Options &o, const std::string &) { o.quiet = true; }},
	    {"--strict", "", S::output,
	     "exit with status 121 when there is any violation (a foreign or double "
	     "release, a buffer message not flushed or not held, a buffer left held at the "
	     "end)",
	     nullptr, [](Options &o, const std::string &) { o.strict = true; }},
	};
}

} // namespace ipcmsim::runner::rows
