// SPDX-License-Identifier: MIT
//
// loop_sdevent: the message channel and the anonymous queue in an sd-event
// loop (libsystemd), each descriptor added with sd_event_add_io.
//
//   ipcm_sim --echo=msg --echo=anon -- loop_sdevent [COUNT]
//
// sd-event watches descriptors with epoll, level-triggered unless a source
// is set to edge (sd_event_source_set_io_events with EPOLLET); draining on
// each wake-up serves both. The sources do not own the descriptors
// (sd_event_source_set_io_fd_own is off). Exit status as loop_epoll's.
#include <sys/epoll.h>
#include <systemd/sd-event.h>

#include <cstdint>

#include "burst.hpp"

namespace
{

int on_msg(sd_event_source *s, int, uint32_t, void *data)
{
	auto *b = static_cast<burst::Burst *>(data);
	b->drain_msg();
	if (b->done())
		sd_event_exit(sd_event_source_get_event(s), 0);
	return 0;
}

int on_anon(sd_event_source *s, int, uint32_t, void *data)
{
	auto *b = static_cast<burst::Burst *>(data);
	b->drain_anon();
	if (b->done())
		sd_event_exit(sd_event_source_get_event(s), 0);
	return 0;
}

int on_give_up(sd_event_source *s, uint64_t, void *)
{
	return sd_event_exit(sd_event_source_get_event(s), 0);
}

} // namespace

int main(int argc, char **argv)
{
	burst::Burst b("sd-event");
	if (int rc = b.open(argc, argv))
		return rc;
	sd_event *loop = nullptr;
	sd_event_source *msg = nullptr, *anon = nullptr, *give_up = nullptr;
	if (sd_event_new(&loop) < 0 ||
	    sd_event_add_io(loop, &msg, b.msg_fd(), EPOLLIN, on_msg, &b) < 0 ||
	    sd_event_add_io(loop, &anon, b.anon_fd(), EPOLLIN, on_anon, &b) < 0 ||
	    sd_event_add_time_relative(loop, &give_up, CLOCK_MONOTONIC,
	                               uint64_t(burst::give_up_ms) * 1000, 0, on_give_up,
	                               nullptr) < 0)
		return b.fail("sd_event");
	if (int rc = b.send_all())
		return rc;

	sd_event_loop(loop);
	sd_event_source_unref(msg);
	sd_event_source_unref(anon);
	sd_event_source_unref(give_up);
	sd_event_unref(loop);
	return b.finish();
}
