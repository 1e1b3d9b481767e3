// SPDX-License-Identifier: MIT
//
// Writing the trace as a capture.
#include "runner/capture_trace.hpp"

#include <algorithm>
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

CaptureTrace::CaptureTrace(Simulator &sim, FILE *f, ipcmcap::Format format)
    : writer_(ipcmcap::make_writer(format, f)), sim_(sim)
{
	ipcmcap::Header h;
	h.tool = std::string("ipcm_sim (ipcm) ") + IPCM_VERSION_STRING;
	h.layout = capture_layout(sim.config());
	h.has_start = true;
	// The wall clock read between two readings of the monotonic one, so that
	// the pair is as close as the machine lets it be; a preemption between
	// them shows as a wide gap and is read again.
	for (int i = 0; i < 8; ++i) {
		const auto before = std::chrono::steady_clock::now();
		h.start_utc_us = ipcmcap::utc_now_us();
		const auto after = std::chrono::steady_clock::now();
		start_ = before + (after - before) / 2;
		if (after - before < std::chrono::microseconds(20))
			break;
	}
	writer_->begin(h);
	sim.on_trace([this](const Descriptor &d) { on_descriptor(d); });
}

uint64_t CaptureTrace::now_us() const
{
	return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
	                    std::chrono::steady_clock::now() - start_)
	                    .count());
}

uint64_t CaptureTrace::at_us(uint64_t ns, uint64_t now) const
{
	const uint64_t start =
	    uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch())
	                 .count());
	uint64_t us = ns > start ? (ns - start) / 1000 : 0;
	return std::max(last_us_, std::min(us, now));
}

// Under the simulator's lock: one call at a time, in the order they
// happen. A read is told when the program's next request comes (under the
// runner), timed as the program took it: never before the line before.
void CaptureTrace::on_descriptor(const Descriptor &d)
{
	const uint64_t now = std::max(last_us_, now_us());
	if (d.to_rtos) {
		last_us_ = now;
		writer_->put(capture_event(d, now));
		return;
	}
	auto it = queued_.find(d.seq);
	if (it == queued_.end()) {
		if (d.delivered || d.dropped)
			return; // queued before the trace began
		ipcmcap::Event e = capture_event(d, now);
		e.has_queued = true;
		e.queued_us = now;
		queued_.emplace(d.seq, std::move(e));
		return;
	}
	if (!d.delivered && !d.dropped)
		return;
	ipcmcap::Event e = std::move(it->second);
	queued_.erase(it);
	e.time_us = d.taken_ns ? at_us(d.taken_ns, now) : now;
	e.time_us = std::max(e.time_us, e.queued_us);
	e.dropped = d.dropped;
	last_us_ = e.time_us;
	writer_->put(e);
}

void CaptureTrace::finish()
{
	sim_.on_trace(nullptr);
	const uint64_t now = std::max(last_us_, now_us());
	for (auto &[seq, e] : queued_) {
		e.time_us = now;
		e.unread = true;
		writer_->put(e);
	}
	queued_.clear();
}

} // namespace ipcmsim::runner
