// SPDX-License-Identifier: MIT
//
// event_loop: the message channel's descriptor in an epoll loop beside a
// timer, with ipcm.hpp.
//
//   event_loop [TICKS]
//
// Every 100 ms the timer sends the tick's number as a parameter message to
// port 1 of the companion core; whatever arrives on the message channel is
// printed as it comes. Ends when TICKS ticks (default 5) were sent and as
// many messages arrived, or 1 s after the last tick. Exit status: 0 when
// every tick was answered, 1 otherwise, 2 usage.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipcm.hpp"

namespace
{

constexpr uint8_t peer_port = 1;
constexpr uint8_t tick_msg = 1;
constexpr long tick_ns = 100 * 1000 * 1000;
constexpr int grace_ms = 1000;

// A file descriptor closed at scope end.
struct Fd {
	int fd;
	explicit Fd(int f) : fd(f) {}
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
};

void print(const ipcm::Message &m)
{
	if (m.is_param())
		std::printf("port %u msg %u param %u\n", m.port(), m.id(), m.param());
	else
		std::printf("port %u msg %u buffer %zu bytes\n", m.port(), m.id(),
		            m.payload().size());
}

} // namespace

int main(int argc, char **argv)
{
	long ticks = 5;
	if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
		std::printf("usage: %s [TICKS]\n", argv[0]);
		return 0;
	}
	char *end = nullptr;
	if (argc > 2 || (argc == 2 && ((ticks = std::strtol(argv[1], &end, 10)) < 1 || *end))) {
		std::fprintf(stderr, "usage: %s [TICKS]\n", argv[0]);
		return 2;
	}

	ipcm_set_log_level(2);
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port) {
		std::fprintf(stderr, "event_loop: %s\n", port.error().message().c_str());
		return 1;
	}
	ipcm::Result<ipcm::MsgChannel> msg = ipcm::MsgChannel::open(*port);
	if (!msg) {
		std::fprintf(stderr, "event_loop: %s\n", msg.error().message().c_str());
		return 1;
	}

	Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
	Fd ep(epoll_create1(EPOLL_CLOEXEC));
	if (timer.fd < 0 || ep.fd < 0) {
		std::perror("event_loop");
		return 1;
	}
	struct itimerspec period = {{0, tick_ns}, {0, tick_ns}};
	timerfd_settime(timer.fd, 0, &period, nullptr);

	// The channel's descriptor is readable while a descriptor waits.
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.fd = msg->fd();
	epoll_ctl(ep.fd, EPOLL_CTL_ADD, msg->fd(), &ev);
	ev.data.fd = timer.fd;
	epoll_ctl(ep.fd, EPOLL_CTL_ADD, timer.fd, &ev);

	long sent = 0, answered = 0;
	while (sent < ticks || answered < sent) {
		struct epoll_event ready[2];
		int n = epoll_wait(ep.fd, ready, 2, sent < ticks ? -1 : grace_ms);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break; // the grace time after the last tick ran out
		for (int i = 0; i < n; i++) {
			if (ready[i].data.fd == timer.fd) {
				uint64_t expired;
				if (read(timer.fd, &expired, sizeof(expired)) != sizeof(expired) ||
				    sent == ticks)
					continue;
				sent++;
				ipcm::Result<void> w = msg->write_param(
				    peer_port, tick_msg, static_cast<uint32_t>(sent));
				std::printf("tick %ld: %s\n", sent,
				            w ? "sent" : w.error().message().c_str());
				if (sent == ticks) {
					struct itimerspec off = {};
					timerfd_settime(timer.fd, 0, &off, nullptr);
				}
			} else {
				// One descriptor per readiness; a buffer message's
				// buffer goes back when `r` goes out of scope.
				ipcm::Result<ipcm::Received> r = msg->read();
				if (!r) {
					std::fprintf(stderr, "event_loop: %s\n",
					             r.error().message().c_str());
					return 1;
				}
				print(*r);
				answered++;
			}
		}
		std::fflush(stdout);
	}
	std::printf("%ld ticks sent, %ld messages received\n", sent, answered);
	return answered >= ticks ? 0 : 1;
}
