// SPDX-License-Identifier: MIT
//
// ipcmctl convert: a capture from one format to the other.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/writer.hpp"
#include "ipcmctl_commands.hpp"
#include "ipcmctl_device.hpp"

namespace ipcmctl
{

namespace
{

const Command convert_cmd = {
    "convert", "convert IN OUT [--format jsonl|pcapng] [--linktype N] [--json] [--quiet]",
    "Writes the capture IN (JSON lines or pcapng, told apart by its first bytes)\n"
    "to OUT (- for standard output) in the other format, or in the one --format\n"
    "names, or the one OUT's name ends with (.jsonl, .pcapng). Nothing is lost\n"
    "either way: pcapng keeps the capture's header line as its section comment,\n"
    "the node as the interface, the direction in the packet flags, the time as\n"
    "start_utc + time_us, and what a packet cannot hold (queued_us, flushed,\n"
    "dropped, unread) in its comment. IN is read whole and checked before OUT\n"
    "is written; a damaged IN is refused with the line, or the pcapng block and\n"
    "its offset, named (status 1).\n"
    "\n"
    "  --format jsonl|pcapng  the format of OUT\n"
    "  --linktype N           pcapng link type, 147..162 (default 147)\n"};

// The size test comes first because s.size() - n is unsigned and would wrap for a short name. For
// "a.jsonl" and ".jsonl" it compares the 6 characters from index 1.
bool ends_with(const std::string &s, const char *tail)
{
	size_t n = std::strlen(tail);
	return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

// Checks the whole command line, reads IN into memory, settles the format of OUT and only then
// opens OUT. Refused options exit with status 2; failures in reading or writing return 1.
int cmd_convert(int argc, char **argv, int first, Common &common)
{
	std::string format_text, linktype_text;
	bool format_given = false, linktype_given = false;
	std::vector<std::string> words;
	const OptionDef defs[] = {{"--format", &format_text, nullptr, &format_given},
	                          {"--linktype", &linktype_text, nullptr, &linktype_given}};
	parse_command(convert_cmd, argc, argv, first, common, defs, &words);
	if (words.size() != 2)
		usage_error(convert_cmd,
		            words.size() < 2 ? "IN and OUT are needed" : "IN and OUT only");
	// This initial value does not decide anything: without --format, the choice further down
	// replaces it.
	ipcmcap::Format out_format = ipcmcap::Format::jsonl;
	if (format_given && !ipcmcap::parse_format(format_text, &out_format))
		usage_error(convert_cmd, "--format: '%s' is not jsonl or pcapng",
		            format_text.c_str());
	unsigned linktype = ipcmcap::default_linktype;
	// A given link type is checked whatever the output format turns out to be, so a bad one is
	// refused for jsonl too.
	if (linktype_given && !ipcmcap::parse_linktype(linktype_text, &linktype))
		usage_error(convert_cmd, "--linktype: '%s' is not a link type 147..162",
		            linktype_text.c_str());
	apply_common(common);

	const std::string &in = words[0], &out = words[1];
	ipcmcap::Capture c;
	ipcmcap::Format in_format;
	std::string error;
	// Must stay ahead of the fopen below, which empties an existing OUT: when IN cannot be read,
	// OUT is left as it was.
	if (!ipcmcap::read_any(in, &c, &error, &in_format)) {
		report(convert_cmd, "%s", error.c_str());
		return status_failed;
	}
	// Without --format the ending of OUT decides, and failing that the opposite of the input
	// format. A jsonl capture written to "out.bin" or to "-" therefore becomes pcapng, while
	// "copy.jsonl" stays jsonl.
	if (!format_given) {
		if (ends_with(out, ".pcapng"))
			out_format = ipcmcap::Format::pcapng;
		else if (ends_with(out, ".jsonl"))
			out_format = ipcmcap::Format::jsonl;
		else
			out_format = in_format == ipcmcap::Format::jsonl ? ipcmcap::Format::pcapng
			                                                 : ipcmcap::Format::jsonl;
	}
	// What this reader read is written as this version.
	c.header.version = ipcmcap::format_version;
	// Standard output is borrowed: it is written to like a file but not closed here.
	const bool to_stdout = out == "-";
	FILE *f = to_stdout ? stdout : std::fopen(out.c_str(), "wb");
	bool ok = f != nullptr;
	if (ok) {
		// The writer lives in this block only, so it is gone before f is closed. The first failed
		// begin or put ends the loop.
		auto w = ipcmcap::make_writer(out_format, f, linktype);
		ok = w->begin(c.header);
		for (size_t i = 0; ok && i < c.events.size(); i++)
			ok = w->put(c.events[i]);
	}
	// fclose writes out what stdio still buffers, so a full disk may show only here. The file is
	// closed after a failed write as well.
	if (f && !to_stdout && std::fclose(f) != 0)
		ok = false;
	if (!ok) {
		report(convert_cmd, "%s: %s", out.c_str(), std::strerror(errno));
		return status_failed;
	}
	// The capture itself went to standard output, and a confirmation line after it would end up
	// inside the capture data.
	if (to_stdout)
		return status_ok;
	const char *name = out_format == ipcmcap::Format::pcapng ? "pcapng" : "jsonl";
	// The result of emit decides the status: a confirmation that cannot be printed returns 1
	// although OUT is already complete.
	return (common.json ? emit(common, ipcmcap::JsonLine()
	                                       .str("event", "converted")
	                                       .str("file", out)
	                                       .str("format", name)
	                                       .num("messages", c.events.size())
	                                       .text())
	                    : emit(common, "converted " + std::to_string(c.events.size()) +
	                                       " message" + (c.events.size() == 1 ? "" : "s") +
	                                       " to " + out + " (" + name + ")"))
	           ? status_ok
	           : status_failed;
}

} // namespace ipcmctl
