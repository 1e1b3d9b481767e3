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

int ipcm_drain_queued(int fd)
{
	unsigned taken = 0;
	unsigned returned = 0;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
			break;
		MsgData msg;
		if (read(fd, &msg, sizeof(msg)) != static_cast<ssize_t>(sizeof(msg)))
			break;
		taken++;
		if (msg.func_type == 0) {
			ipcm_release_buff_by_pos(static_cast<int>(msg.pos));
			returned++;
		}
	}
	if (taken != 0)
		ipcm_info("uninit dropped %u queued descriptors, returned %u buffers.\n", taken,
		          returned);
	return static_cast<int>(taken);
}
