/* SPDX-License-Identifier: MIT */
/*
 * Taking what the companion core queued on a channel's node that nobody will
 * read any more, so that the buffers of its buffer messages go back to the
 * pool before the node is closed.
 */
#include <poll.h>
#include <unistd.h>

#include "ipcm.h"
#include "ipcm_log.h"
#include "ipcm_private.h"

namespace
{

/* Reads that fail in a row (a negative result) before the queue is given up. */
constexpr unsigned DRAIN_FAILED_READS_MAX = 3;

} // namespace

int ipcm_drain_queued(int fd)
{
	unsigned taken = 0;
	unsigned returned = 0;
	unsigned failed = 0; /* consecutive reads that failed outright */
	while (failed < DRAIN_FAILED_READS_MAX) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
			break;
		MsgData msg;
		ssize_t n = read(fd, &msg, sizeof(msg));
		if (n == 0 && (p.revents & POLLHUP))
			break;
		/* A short read took a broken descriptor off the queue: go on. */
		if (n < 0) {
			failed++;
			continue;
		}
		failed = 0;
		if (n != static_cast<ssize_t>(sizeof(msg)))
			continue;
		taken++;
		if (msg.func_type == 0) {
			ipcm_pool_release(static_cast<int>(msg.pos));
			returned++;
		}
	}
	if (taken != 0)
		ipcm_info("uninit dropped %u queued descriptors, returned %u buffers.\n", taken,
		          returned);
	return static_cast<int>(taken);
}
