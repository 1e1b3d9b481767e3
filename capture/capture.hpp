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

namespace ipcmcap
{

constexpr const char *format_name = "ipcm-capture";
// Raised when a reader of the previous version would misread a capture.
constexpr uint64_t format_version = 1;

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
};

// in: the companion core sent it to the application core; out: the
// application core sent it to the companion core.
enum class Direction { in, out };

// The latest time a capture's line may give: 10^15 microseconds (about 31
// years), far beyond any recording, well inside what a replay can wait.
constexpr uint64_t time_us_max = 1000000000000000;

struct Event {
	uint64_t time_us = 0; // from the start of the capture, at most time_us_max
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

// Reads a capture. On failure false, with `error` naming the line and what
// is wrong ("line 3: ..."), or why the file cannot be read.
bool read_capture(const std::string &path, Capture *out, std::string *error);

} // namespace ipcmcap

#endif // IPCM_CAPTURE_CAPTURE_HPP
