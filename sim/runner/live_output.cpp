// SPDX-License-Identifier: MIT
//
// The console lines and the trace while the program runs.
#include "runner/live_output.hpp"

namespace ipcmsim::runner
{

// The console callback keeps this, and the text trace callback keeps the FILE pointer.
LiveOutput::LiveOutput(const Options &o, Simulator &sim, FILE *trace)
{
	sim.on_console_line([this](const std::string &line) {
		std::fprintf(stderr, "[rtos console] %s\n", console_.shown(line).c_str());
		std::fflush(stderr);
	});
	// With text or no trace, capture_ stays null, which finish() tests; the other formats hand the
	// trace file to a CaptureTrace.
	if (trace && o.trace_format != TraceFormat::text)
		capture_ = std::make_unique<CaptureTrace>(sim, trace,
		                                          o.trace_format == TraceFormat::pcapng
		                                              ? ipcmcap::Format::pcapng
		                                              : ipcmcap::Format::jsonl);
	else if (trace)
		sim.on_trace([trace](const Descriptor &d) {
			std::fprintf(trace, "%s\n", trace_line(d).c_str());
			// Flushed per line, so the trace can be followed while the program runs.
			std::fflush(trace);
		});
}

void LiveOutput::finish()
{
	if (capture_)
		capture_->finish();
}

} // namespace ipcmsim::runner
