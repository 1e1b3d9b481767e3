// SPDX-License-Identifier: MIT
//
// loop_epoll: the message channel and the anonymous queue in a plain epoll
// loop, level- or edge-triggered.
//
//   ipcm_sim --echo=msg --echo=anon -- loop_epoll level|edge [COUNT]
//
// Sends COUNT (default 10000) messages on each channel and takes their
// echoes as epoll reports the descriptors readable. Edge-triggered, one
// readiness event may stand for many queued messages: each wake-up drains
// with try_read() and try_pop() until they would block. Exit status: 0 when
// every message came back once, in order and intact; 1 otherwise; 2 usage.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "burst.hpp"

int main(int argc, char **argv)
{
	const bool edge = argc > 1 && std::strcmp(argv[1], "edge") == 0;
	if (argc < 2 || (!edge && std::strcmp(argv[1], "level") != 0)) {
		std::fprintf(stderr, "usage: %s level|edge [COUNT]\n", argv[0]);
		return 2;
	}
	burst::Burst b(edge ? "epoll-edge" : "epoll-level");
	if (int rc = b.open(argc, argv, 2))
		return rc;

	int ep = epoll_create1(EPOLL_CLOEXEC);
	if (ep < 0)
		return b.fail("epoll_create1");
	for (int fd : {b.msg_fd(), b.anon_fd()}) {
		struct epoll_event ev = {};
		ev.events = EPOLLIN | (edge ? EPOLLET : 0u);
		ev.data.fd = fd;
		if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
			return b.fail("epoll_ctl");
	}
	if (int rc = b.send_all())
		return rc;

	while (!b.done()) {
		struct epoll_event ready[2];
		int n = epoll_wait(ep, ready, 2, burst::give_up_ms);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		for (int i = 0; i < n; i++) {
			if (ready[i].data.fd == b.msg_fd())
				b.drain_msg();
			else
				b.drain_anon();
		}
	}
	close(ep);
	return b.finish();
}
