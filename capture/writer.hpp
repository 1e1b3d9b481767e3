// SPDX-License-Identifier: MIT
//
// Writing a capture as it happens, in either of its formats: JSON lines
// (the capture format itself) or pcapng (for Wireshark and tshark), and
// reading back either one.
#ifndef IPCM_CAPTURE_WRITER_HPP
#define IPCM_CAPTURE_WRITER_HPP

#include <cstdio>
#include <memory>
#include <string>

#include "capture/capture.hpp"
#include "capture/pcapng.hpp"

namespace ipcmcap
{

enum class Format { jsonl, pcapng };

// "jsonl" or "pcapng"; false for anything else.
bool parse_format(const std::string &name, Format *out);

// A link type of the user range, 147..162, in decimal.
bool parse_linktype(const std::string &text, unsigned *out);

// Writes the header, then each event as it comes, to a stream that it does
// not own; every call writes through (nothing is held back). False when
// the stream failed (errno tells why).
class Writer
{
public:
	virtual ~Writer() = default;
	virtual bool begin(const Header &h) = 0;
	virtual bool put(const Event &e) = 0;
};

std::unique_ptr<Writer> make_writer(Format format, FILE *f, unsigned linktype = default_linktype);

// Reads a capture in either format, told apart by its first bytes. On
// failure false with `error`: for JSON lines the line, for pcapng the block
// (counted from 1) and its byte offset, and what is wrong.
// `format`, when not null, is set to the format read.
bool read_any(const std::string &path, Capture *out, std::string *error, Format *format = nullptr);

} // namespace ipcmcap

#endif // IPCM_CAPTURE_WRITER_HPP
