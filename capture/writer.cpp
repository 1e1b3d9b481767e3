// SPDX-License-Identifier: MIT
//
// The two writers of a capture, and reading either format.
#include "capture/writer.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "capture/pcapng.hpp"

namespace ipcmcap
{

namespace
{

// Encodes a capture's header and events as JSON lines or pcapng, and loads either form back.
// make_writer picks the encoder. begin has to come before put, because the pcapng encoder keeps
// the header there and uses it for its packet blocks. Every line or block is flushed as soon as it
// is written, so a stream failure shows in that call's result.
class JsonlWriter final : public Writer
{
public:
	explicit JsonlWriter(FILE *f) : f_(f) {}
	bool begin(const Header &h) override { return line(header_line(h)); }
	bool put(const Event &e) override { return line(event_line(e)); }

private:
	bool line(const std::string &s)
	{
		return std::fprintf(f_, "%s\n", s.c_str()) >= 0 && std::fflush(f_) == 0;
	}
	FILE *f_;
};

class PcapngWriter final : public Writer
{
public:
	PcapngWriter(FILE *f, unsigned linktype) : f_(f), linktype_(linktype) {}
	bool begin(const Header &h) override
	{
		header_ = h;
		if (!block(pcapng::section_block(h)))
			return false;
		for (const char *n : pcapng::nodes)
			if (!block(pcapng::interface_block(n, linktype_)))
				return false;
		return true;
	}
	bool put(const Event &e) override
	{
		// Packet blocks name their interface by its position, so this index relies on begin having
		// written the interface blocks in the order of nodes. The second node gives 1; one that
		// matches neither of the first two gets 2.
		uint32_t i = 0;
		while (i < 2 && e.node != pcapng::nodes[i])
			i++;
		return block(pcapng::packet_block(header_, i, e));
	}

private:
	bool block(const std::vector<uint8_t> &b)
	{
		return std::fwrite(b.data(), 1, b.size(), f_) == b.size() && std::fflush(f_) == 0;
	}
	FILE *f_;
	unsigned linktype_;
	Header header_;
};

} // namespace

bool parse_format(const std::string &name, Format *out)
{
	if (name == "jsonl")
		*out = Format::jsonl;
	else if (name == "pcapng")
		*out = Format::pcapng;
	else
		return false;
	return true;
}

bool parse_linktype(const std::string &text, unsigned *out)
{
	// Digits only and at most three of them, so stoul sees 0 to 999 and cannot throw. "147"
	// passes, while "0147" is refused for its length.
	if (text.empty() || text.size() > 3 ||
	    text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	unsigned v = unsigned(std::stoul(text));
	if (v < linktype_user0 || v > linktype_user15)
		return false;
	*out = v;
	return true;
}

std::unique_ptr<Writer> make_writer(Format format, FILE *f, unsigned linktype)
{
	if (format == Format::pcapng)
		return std::make_unique<PcapngWriter>(f, linktype);
	return std::make_unique<JsonlWriter>(f);
}

bool read_any(const std::string &path, Capture *out, std::string *error, Format *format)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	char magic[4] = {};
	in.read(magic, 4);
	// The pcapng section header type reads the same in both byte orders, so one comparison covers
	// either. A file shorter than four bytes counts as JSON lines.
	const bool pcapng = in.gcount() == 4 && std::memcmp(magic, "\x0a\x0d\x0d\x0a", 4) == 0;
	// Set before parsing, so the caller learns the format even when the read then fails.
	if (format)
		*format = pcapng ? Format::pcapng : Format::jsonl;
	if (!pcapng)
		return read_capture(path, out, error);
	in.seekg(0);
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
	                           std::istreambuf_iterator<char>());
	if (in.bad()) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	std::string why;
	if (!pcapng::read(bytes, out, &why)) {
		*error = path + ": " + why;
		return false;
	}
	return true;
}

} // namespace ipcmcap
