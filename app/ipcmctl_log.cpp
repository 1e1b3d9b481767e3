// SPDX-License-Identifier: MIT
//
// ipcmctl log: the companion core's log buffer as text, once or followed.
#include <poll.h>

#include <cstdio>
#include <string>

#include "capture/json.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_device.hpp"
#include "ipcmctl_stop.hpp"

namespace ipcmctl
{

using ipcmcap::JsonLine;

namespace
{

// Prints the text in the mapped log buffer and, with --follow, polls it for changes. cmd_log
// checks the options, opens the port core and the system channel to find the buffer, and shows
// what read_text returns. The follow loop then waits on the stop descriptor with the interval as
// its timeout, reads the buffer again and compares the result with the text last shown. Growth
// prints just the new tail, while another change prints the whole text again.
constexpr uint32_t default_max = 4096;
constexpr int64_t default_interval_ms = 500;

const Command log_cmd = {
    "log", "log [--max BYTES] [--follow [--interval SECONDS]] [--json] [--quiet] [--log-level N]",
    "Shows the companion core's log buffer as text: up to its first zero byte or\n"
    "BYTES bytes, never past the end of the companion core's window. Bytes that\n"
    "are not printable ASCII (other than newline and tab) show as \\r or \\xNN,\n"
    "a backslash as \\\\.\n"
    "\n"
    "  --max BYTES         read at most BYTES bytes (default 4096)\n"
    "  --follow            read the buffer again every interval and show what\n"
    "                      changed, until interrupted (Ctrl-C)\n"
    "  --interval SECONDS  the interval of --follow (default 0.5)\n"};

// The buffer's text as it stands: up to the first zero byte or `max` bytes.
std::string read_text(const LogBuffer &log, size_t max)
{
	std::string s;
	// Both bounds are needed: max can be as large as UINT32_MAX, while room ends at the mapped
	// window.
	for (size_t i = 0; i < max && i < log.room; i++) {
		// The volatile byte is read once into c, so the byte tested for zero is the one appended
		// even if the buffer changes meanwhile.
		uint8_t c = log.text[i];
		if (c == 0)
			break;
		s += char(c);
	}
	return s;
}

// Shows `text`, which begins at `offset` in the buffer.
bool show(const Common &common, const LogBuffer &log, size_t offset, const std::string &text,
          bool whole)
{
	const auto *p = reinterpret_cast<const uint8_t *>(text.data());
	if (common.json) {
		JsonLine j;
		// The length counts the raw bytes, before any escaping.
		j.num("addr", log.paddr).num("offset", offset).num("length", text.size());
		return emit(common, j.bytes("text", p, text.size()).text());
	}
	if (common.quiet)
		return true;
	std::string s = escaped_text(p, text.size());
	// A read that is shown whole ends its line; followed text comes as it is.
	if (whole && !s.empty() && s.back() != '\n')
		s += '\n';
	std::fputs(s.c_str(), stdout);
	// Flushing makes followed text appear at once on a pipe too, and brings a write error to light
	// here.
	return std::fflush(stdout) == 0;
}

} // namespace

int cmd_log(int argc, char **argv, int first, Common &common)
{
	std::string max_text, interval_text;
	bool follow = false, interval_given = false;
	const OptionDef defs[] = {{"--max", &max_text, nullptr},
	                          {"--follow", nullptr, &follow},
	                          {"--interval", &interval_text, nullptr, &interval_given}};
	parse_command(log_cmd, argc, argv, first, common, defs, nullptr);
	uint32_t max = default_max;
	// An empty value keeps the default, and 0 is accepted and shows no text.
	if (!max_text.empty() && !parse_uint(max_text, UINT32_MAX, &max))
		usage_error(log_cmd, "--max: '%s' is not a byte count", max_text.c_str());
	int64_t interval = default_interval_ms;
	// The value is in milliseconds. Zero is refused because poll would then return at once and the
	// follow loop would spin.
	if (interval_given &&
	    (!parse_seconds(interval_text, max_seconds, &interval) || interval == 0))
		usage_error(log_cmd, "--interval: '%s' is not a number of seconds above 0",
		            interval_text.c_str());
	if (interval_given && !follow)
		usage_error(log_cmd, "--interval goes with --follow");
	apply_common(common);

	Device dev(log_cmd);
	LogBuffer log;
	if (int st = dev.open_port())
		return st;
	if (int st = dev.open_sys())
		return st;
	if (int st = dev.log_buffer(&log))
		return st;

	std::string shown = read_text(log, max);
	// With --follow the last line may still be growing, so the first read is not given a closing
	// newline.
	if (!show(common, log, 0, shown, !follow))
		return status_failed;
	if (!follow)
		return status_ok;

	int stop = stop_fd();
	if (stop < 0) {
		report(log_cmd, "cannot wait for an interrupt");
		return status_failed;
	}
	for (;;) {
		pollfd p = {stop, POLLIN, 0};
		// A positive result means the stop descriptor is ready, which is the normal end of
		// --follow; 0 means the interval has passed.
		int ret = poll(&p, 1, static_cast<int>(interval));
		if (ret > 0)
			return status_ok;
		std::string now = read_text(log, max);
		if (now == shown)
			continue;
		// The text grew if the old text is a prefix of the new one. From "ab" to "abcd" the offset
		// is 2 and "cd" is shown; from "ab" to "xbcd", or to the shorter "a", the offset is 0 and
		// all of it is shown. An empty old text counts as growth from offset 0.
		bool grew = now.compare(0, shown.size(), shown) == 0;
		size_t offset = grew ? shown.size() : 0;
		// Rewritten text starts on a line of its own.
		if (!grew && !common.json && !common.quiet && !shown.empty() &&
		    shown.back() != '\n')
			std::fputc('\n', stdout);
		if (!show(common, log, offset, now.substr(offset), false))
			return status_failed;
		shown = now;
	}
}

} // namespace ipcmctl
