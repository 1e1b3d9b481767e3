// SPDX-License-Identifier: MIT
//
// ipcmctl decode: descriptors given on the command line, no driver needed.
#include <string>
#include <vector>

#include "capture/json.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_descriptor.hpp"
#include "ipcmctl_device.hpp"

namespace ipcmctl
{

using ipcmcap::JsonLine;
using ipcmcap::put_descriptor;

namespace
{

const Command decode_cmd = {
    "decode", "decode [--json] [--quiet] WORD...",
    "Decodes descriptors as seen in a log line or a capture, one line each.\n"
    "A descriptor is given as 16 hex digits (the 8 bytes in wire order), as 8\n"
    "bytes joined by ':', '-' or ',', as 8 words of two hex digits, or as two\n"
    "32-bit words (with 0x, or not two digits long), the first one holding\n"
    "bytes 0-3 (port_id in its low byte) and the second bytes 4-7. Examples:\n"
    "  ipcmctl decode 0501000040002000\n"
    "  ipcmctl decode 05 01 00 00 40 00 20 00\n"
    "  ipcmctl decode 0x105 0x200040\n"};

} // namespace

// Parses all the words before printing anything, so one bad word exits with status 2 and no
// partial output.
int cmd_decode(int argc, char **argv, int first, Common &common)
{
	std::vector<std::string> words;
	parse_command(decode_cmd, argc, argv, first, common, {}, &words);
	if (words.empty())
		usage_error(decode_cmd, "no descriptor given");
	std::vector<Bytes8> descriptors;
	std::string error;
	// Words and descriptors need not match one to one: eight byte words, or two 32-bit words, make
	// one descriptor, and several descriptors may follow each other in different forms.
	if (!parse_descriptors(words, &descriptors, &error))
		usage_error(decode_cmd, "%s", error.c_str());
	apply_common(common);

	// Prints in the order given. The text form repeats the 8 bytes in hex before the description,
	// so each line can be matched to its input however that was written.
	for (const Bytes8 &b : descriptors) {
		std::string line;
		if (common.json) {
			JsonLine j;
			put_descriptor(j, b);
			line = j.text();
		} else {
			line = hex(b.data(), b.size()) + "  " + describe(decode(b));
		}
		// Stops at the first line that cannot be written, for example when the reader of a pipe
		// has gone.
		if (!emit(common, line))
			return status_failed;
	}
	return status_ok;
}

} // namespace ipcmctl
