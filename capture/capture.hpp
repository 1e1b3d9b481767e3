// SPDX-License-Identifier: MIT
//
// The capture format: what crossed between the cores, as JSON lines (see
// docs/capture.md). A header line (the format, its version, the tool that
// wrote it and the memory layout), then one line per descriptor that
// crossed: the time in microseconds from the start, the node, the
// direction, the 8 bytes and their fields, and a buffer message's payload
// as it lay in the pool when the descriptor crossed. ipcmctl record writes
// it on a board, ipcm_sim --trace-format=jsonl under the simulator, and
// ipcm_sim --replay reads it.
#ifndef IPCM_CAPTURE_CAPTURE_HPP
#define IPCM_CAPTURE_CAPTURE_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/descriptor.hpp"
#include "capture/json.hpp"

namespace ipcmcap
{

constexpr const char *format_name = "ipcm-capture";
// Raised when a reader of the previous version would misread a capture.
constexpr uint64_t format_version = 2;

// The memory layout the driver reported.
struct Layout {
	uint32_t window_addr = 0, window_size = 0; // companion core's window
	uint32_t pool_addr = 0, pool_size = 0;     // buffer pool inside it
	uint32_t pos_offset = 0;                   // pool position 0 from the pool's start
};

struct Header {
	uint64_t version = format_version;
	std::string tool; // "ipcmctl (ipcm) 0.1.0"
	Layout layout;
	// The wall-clock time of time_us 0, in microseconds since 1970-01-01
	// UTC ("start_utc"); absent from version 1 captures.
	bool has_start = false;
	int64_t start_utc_us = 0;
};

// The wall clock now, in microseconds since 1970-01-01 UTC.
int64_t utc_now_us();
// "2026-12-18T23:24:02.123456Z"; false from parse_utc for anything but
// such a time (the fraction may have 0 to 9 digits, the offset "Z" or
// "+HH:MM"/"-HH:MM").
std::string format_utc(int64_t us);
bool parse_utc(const std::string &text, int64_t *us);

// in: the companion core sent it to the application core; out: the
// application core sent it to the companion core.
enum class Direction { in, out };

// The latest time a capture's line may give: 10^15 microseconds (about 31
// years), far beyond any recording, well inside what a replay can wait.
constexpr uint64_t time_us_max = 1000000000000000;

struct Event {
	// From the start of the capture (at most time_us_max): when it crossed; for what the
	// companion core sent under the simulator, when the program read it
	// (or when an uninit drain took it, or the run ended: see below).
	uint64_t time_us = 0;
	// Under the simulator, what the companion core sent: when it was queued
	// for the program.
	bool has_queued = false;
	uint64_t queued_us = 0;
	bool dropped = false; // taken off the queue by an uninit drain, never seen
	bool unread = false;  // still queued when the run ended
	std::string node;     // "anon", "msg" or "core"
	Direction direction = Direction::in;
	Bytes8 bytes{};
	bool has_payload = false; // a buffer message whose payload lay in the pool
	std::vector<uint8_t> payload;
	int flushed = -1; // out, buffer: 1 flushed before it was sent, 0 not; -1 not known
	size_t line = 0;  // where it was read from (0: not read)

	Fields fields() const { return decode(bytes); }
};

struct Capture {
	Header header;
	std::vector<Event> events;
};

// The header line and the line of one event, without their newlines.
std::string header_line(const Header &h);
std::string event_line(const Event &e);

// The header from its line's members, and what a line says beyond the
// descriptor and its payload (queued_us, flushed, dropped, unread), checked
// against the event's direction and time. False with `error` saying what
// is wrong.
bool parse_header(const JsonObject &o, Header *h, std::string *error);
bool parse_extras(const JsonObject &o, Event *e, std::string *error);

// Reads a capture. On failure false, with `error` naming the line and what
// is wrong ("line 3: ..."), or why the file cannot be read.
bool read_capture(const std::string &path, Capture *out, std::string *error);

} // namespace ipcmcap

#endif // IPCM_CAPTURE_CAPTURE_HPP
