// SPDX-License-Identifier: MIT
//
// msg_read: read what arrives on the message channel with the piecewise
// reader, with ipcm.hpp.
//
//   msg_read [PIECE [COUNT [SECONDS]]]
//
// Payloads are handed out in place, in pieces of at most PIECE bytes
// (default 64); one line per piece or parameter. Ends after COUNT messages
// (0, the default: no limit), or when no message arrives for SECONDS
// (default 10). Exit status: 0 when COUNT messages were read, 1 on a set-up
// or read failure or a time-out, 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>

#include "ipcm.hpp"

namespace
{

void print_text(std::span<const std::byte> bytes)
{
	for (std::byte b : bytes) {
		auto c = static_cast<unsigned char>(b);
		if (c == '\n')
			std::fputs("\\n", stdout);
		else if (c >= 0x20 && c < 0x7f && c != '\\')
			std::putchar(c);
		else
			std::printf("\\x%02x", c);
	}
}

bool parse_count(const char *s, long *out)
{
	char *end;
	errno = 0;
	*out = std::strtol(s, &end, 10);
	return errno == 0 && *end == '\0' && *out >= 0;
}

} // namespace

int main(int argc, char **argv)
{
	long piece = 64, count = 0, seconds = 10;
	if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
		std::printf("usage: %s [PIECE [COUNT [SECONDS]]]\n", argv[0]);
		return 0;
	}
	if (argc > 4 || (argc > 1 && !parse_count(argv[1], &piece)) ||
	    (argc > 2 && !parse_count(argv[2], &count)) ||
	    (argc > 3 && !parse_count(argv[3], &seconds)) || piece == 0) {
		std::fprintf(stderr, "usage: %s [PIECE [COUNT [SECONDS]]]\n", argv[0]);
		return 2;
	}

	ipcm_set_log_level(2);
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port) {
		std::fprintf(stderr, "msg_read: %s\n", port.error().message().c_str());
		return 1;
	}
	ipcm::Result<ipcm::MsgChannel> msg = ipcm::MsgChannel::open(*port);
	if (!msg) {
		std::fprintf(stderr, "msg_read: %s\n", msg.error().message().c_str());
		return 1;
	}

	// Pieces stay valid until the next buffer message; the reader returns
	// each buffer itself.
	ipcm::MsgChannel::Reader reader = msg->reader();
	long got = 0;
	while (count == 0 || got < count) {
		ipcm::Result<ipcm::Piece> p =
		    reader.next_for(std::chrono::seconds(seconds), static_cast<uint32_t>(piece));
		if (!p) {
			if (p.error() == ipcm::errc::timed_out)
				std::fprintf(stderr, "msg_read: nothing arrived for %ld s\n",
				             seconds);
			else
				std::fprintf(stderr, "msg_read: %s\n", p.error().message().c_str());
			return 1;
		}
		if (p->is_param()) {
			std::printf("port %u msg %u param %u (0x%x)\n", p->port(), p->id(),
			            p->param(), p->param());
		} else {
			std::printf("port %u msg %u piece %zu bytes, %u to come: ", p->port(),
			            p->id(), p->payload().size(), p->remaining());
			print_text(p->payload());
			std::putchar('\n');
		}
		if (p->remaining() == 0)
			got++;
	}
	return 0;
}
