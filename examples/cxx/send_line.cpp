// SPDX-License-Identifier: MIT
//
// send_line: send one text line to port 2 of the companion core over the
// anonymous channel, with ipcm.hpp.
//
//   send_line WORD...
//
// The words are joined by single spaces and ended by a newline. Exit
// status: 0 sent, 1 not sent (the reason on standard error), 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "ipcm.hpp"

namespace
{

constexpr uint8_t console_port = 2;

int fail(const char *what, std::error_code ec)
{
	std::fprintf(stderr, "send_line: %s: %s\n", what, ec.message().c_str());
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
		std::fprintf(argc < 2 ? stderr : stdout, "usage: %s WORD...\n", argv[0]);
		return argc < 2 ? 2 : 0;
	}
	std::string line;
	for (int i = 1; i < argc; i++)
		line += (i > 1 ? " " : "") + std::string(argv[i]);
	line += '\n';
	if (line.size() > IPCM_MSG_LEN_MAX) {
		std::fprintf(stderr, "send_line: the line is longer than %u bytes\n",
		             IPCM_MSG_LEN_MAX);
		return 2;
	}

	// Errors and warnings only; the library's info lines stay hidden.
	ipcm_set_log_level(2);

	// Declared in this order, the channel is closed before the port core.
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port)
		return fail("the port core cannot be set up", port.error());
	ipcm::Result<ipcm::AnonChannel> anon = ipcm::AnonChannel::open(*port);
	if (!anon)
		return fail("the anonymous channel cannot be opened", anon.error());

	ipcm::Result<ipcm::Buffer> buf = port->buffer(line.size());
	if (!buf)
		return fail("no pool buffer", buf.error());
	std::memcpy(buf->data().data(), line.data(), line.size());

	// On success the buffer is the receiver's; on a refusal it comes back
	// in the result and goes back to the pool when the result does.
	ipcm::SendResult sent = anon->send(console_port, 0, std::move(*buf));
	if (!sent)
		return fail("send refused", sent.error());
	std::printf("sent %zu bytes to port %u\n", line.size(), unsigned(console_port));
	return 0;
}
