// SPDX-License-Identifier: MIT
//
// loop_libuv: the message channel and the anonymous queue in a libuv loop,
// each descriptor watched by a uv_poll_t.
//
//   ipcm_sim --echo=msg --echo=anon -- loop_libuv [COUNT]
//
// libuv makes a polled descriptor non-blocking (ioctl FIONBIO, or fcntl);
// the reads used here never wait either way. A uv_poll_t does not own its
// descriptor: the channels close their own. Exit status as loop_epoll's.
#include <uv.h>

#include "burst.hpp"

namespace
{

struct Loop {
	burst::Burst burst{"libuv"};
	uv_poll_t msg{}, anon{};
	uv_timer_t give_up{};
};

void stop_when_done(Loop *l)
{
	if (l->burst.done())
		uv_stop(uv_default_loop());
}

} // namespace

int main(int argc, char **argv)
{
	Loop l;
	if (int rc = l.burst.open(argc, argv))
		return rc;
	uv_loop_t *loop = uv_default_loop();
	l.msg.data = l.anon.data = l.give_up.data = &l;
	if (uv_poll_init(loop, &l.msg, l.burst.msg_fd()) != 0 ||
	    uv_poll_init(loop, &l.anon, l.burst.anon_fd()) != 0 || uv_timer_init(loop, &l.give_up))
		return l.burst.fail("uv_poll_init");
	uv_poll_start(&l.msg, UV_READABLE, [](uv_poll_t *h, int, int) {
		auto *lp = static_cast<Loop *>(h->data);
		lp->burst.drain_msg();
		stop_when_done(lp);
	});
	uv_poll_start(&l.anon, UV_READABLE, [](uv_poll_t *h, int, int) {
		auto *lp = static_cast<Loop *>(h->data);
		lp->burst.drain_anon();
		stop_when_done(lp);
	});
	uv_timer_start(
	    &l.give_up, [](uv_timer_t *) { uv_stop(uv_default_loop()); }, burst::give_up_ms, 0);
	if (int rc = l.burst.send_all())
		return rc;

	uv_run(loop, UV_RUN_DEFAULT);
	uv_poll_stop(&l.msg);
	uv_poll_stop(&l.anon);
	uv_close(reinterpret_cast<uv_handle_t *>(&l.msg), nullptr);
	uv_close(reinterpret_cast<uv_handle_t *>(&l.anon), nullptr);
	uv_close(reinterpret_cast<uv_handle_t *>(&l.give_up), nullptr);
	uv_run(loop, UV_RUN_DEFAULT);
	uv_loop_close(loop);
	return l.burst.finish();
}
