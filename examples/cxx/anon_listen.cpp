// SPDX-License-Identifier: MIT
//
// anon_listen: print what arrives on the anonymous channel, with ipcm.hpp.
//
//   anon_listen [COUNT [SECONDS]]
//
// Prints one line per message until COUNT messages arrived (0, the
// default: no limit), SECONDS passed (0, the default: no limit) or SIGINT or
// SIGTERM came. Exit status: 0 when COUNT messages arrived or a signal
// ended the run, 1 on a set-up failure or when the time ran out first, 2
// usage.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <semaphore>

#include "ipcm.hpp"

namespace
{

volatile std::sig_atomic_t stop = 0;

void on_signal(int)
{
	stop = 1;
}

// Printable bytes as they are, the others escaped.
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

void print(const ipcm::Message &m)
{
	if (m.is_param()) {
		std::printf("port %u msg %u param %u (0x%x)\n", m.port(), m.id(), m.param(),
		            m.param());
	} else {
		std::printf("port %u msg %u buffer %zu bytes: ", m.port(), m.id(),
		            m.payload().size());
		print_text(m.payload());
		std::putchar('\n');
	}
	std::fflush(stdout);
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
	long count = 0, seconds = 0;
	if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
		std::printf("usage: %s [COUNT [SECONDS]]\n", argv[0]);
		return 0;
	}
	if (argc > 3 || (argc > 1 && !parse_count(argv[1], &count)) ||
	    (argc > 2 && !parse_count(argv[2], &seconds))) {
		std::fprintf(stderr, "usage: %s [COUNT [SECONDS]]\n", argv[0]);
		return 2;
	}
	std::signal(SIGINT, on_signal);
	std::signal(SIGTERM, on_signal);

	ipcm_set_log_level(2);
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port) {
		std::fprintf(stderr, "anon_listen: %s\n", port.error().message().c_str());
		return 1;
	}

	// The handler runs on the library's receive thread, one message at a
	// time; the payload view is valid only during the call.
	std::counting_semaphore<> arrived(0);
	ipcm::Result<ipcm::AnonChannel> anon =
	    ipcm::AnonChannel::open(*port, [&arrived](const ipcm::Message &m) {
		    print(m);
		    arrived.release();
	    });
	if (!anon) {
		std::fprintf(stderr, "anon_listen: %s\n", anon.error().message().c_str());
		return 1;
	}

	using clock = std::chrono::steady_clock;
	const clock::time_point deadline = clock::now() + std::chrono::seconds(seconds);
	long got = 0;
	while (!stop && (count == 0 || got < count)) {
		if (arrived.try_acquire_for(std::chrono::milliseconds(100))) {
			got++;
		} else if (seconds != 0 && clock::now() >= deadline) {
			std::fprintf(stderr, "anon_listen: %ld of %ld messages in %ld s\n", got,
			             count, seconds);
			return 1;
		}
	}
	// anon is destroyed before port: the receive thread is joined first.
	return 0;
}
