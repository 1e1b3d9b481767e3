// SPDX-License-Identifier: MIT
//
// Writing the trace as a capture.
#include "runner/capture_trace.hpp"

#include <chrono>
#include <cstring>

#include "ipcm_version.h"

namespace ipcmsim::runner
{

ipcmcap::Layout capture_layout(const Config &cfg)
{
	ipcmcap::Layout l;
	l.window_addr = cfg.rtos_addr;
	l.window_size = cfg.rtos_size;
	l.pool_addr = cfg.pool_addr;
	l.pool_size = cfg.pool_size;
	l.pos_offset = cfg.pos_offset;
	return l;
}

ipcmcap::Event capture_event(const Descriptor &d, uint64_t time_us)
{
	ipcmcap::Event e;
	e.time_us = time_us;
	e.node = node_info(d.node).short_name;
	e.direction = d.to_rtos ? ipcmcap::Direction::out : ipcmcap::Direction::in;
	std::memcpy(e.bytes.data(), d.bytes, 8);
	if (!d.is_param() && d.payload.size() == d.len()) {
		e.has_payload = true;
		e.payload = d.payload;
	}
	if (!d.is_param() && d.to_rtos)
		e.flushed = d.flushed ? 1 : 0;
	return e;
}

void trace_jsonl(Simulator &sim, FILE *f)
{
	ipcmcap::Header h;
	h.tool = std::string("ipcm_sim (ipcm) ") + IPCM_VERSION_STRING;
	h.layout = capture_layout(sim.config());
	std::fprintf(f, "%s\n", ipcmcap::header_line(h).c_str());
	std::fflush(f);
	const auto start = std::chrono::steady_clock::now();
	sim.on_trace([f, start](const Descriptor &d) {
		// What the companion core sends is traced again when the program
		// reads it; a capture holds each descriptor once, as it was sent.
		if (d.delivered)
			return;
		auto us = std::chrono::duration_cast<std::chrono::microseconds>(
		              std::chrono::steady_clock::now() - start)
		              .count();
		std::fprintf(f, "%s\n",
		             ipcmcap::event_line(capture_event(d, uint64_t(us))).c_str());
		std::fflush(f);
	});
}

} // namespace ipcmsim::runner
