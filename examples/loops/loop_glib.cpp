// SPDX-License-Identifier: MIT
//
// loop_glib: the message channel and the anonymous queue in a GLib main
// loop, each descriptor watched with g_unix_fd_add.
//
//   ipcm_sim --echo=msg --echo=anon -- loop_glib [COUNT]
//
// GLib polls level-triggered and leaves the descriptor's flags alone; a
// source does not own its descriptor. Exit status as loop_epoll's.
#include <glib-unix.h>
#include <glib.h>

#include "burst.hpp"

namespace
{

struct Loop {
	burst::Burst burst{"glib"};
	GMainLoop *main = nullptr;
	bool gave_up = false;
};

gboolean on_msg(gint, GIOCondition, gpointer data)
{
	auto *l = static_cast<Loop *>(data);
	l->burst.drain_msg();
	if (l->burst.done())
		g_main_loop_quit(l->main);
	return G_SOURCE_CONTINUE;
}

gboolean on_anon(gint, GIOCondition, gpointer data)
{
	auto *l = static_cast<Loop *>(data);
	l->burst.drain_anon();
	if (l->burst.done())
		g_main_loop_quit(l->main);
	return G_SOURCE_CONTINUE;
}

gboolean on_give_up(gpointer data)
{
	auto *l = static_cast<Loop *>(data);
	l->gave_up = true;
	g_main_loop_quit(l->main);
	return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
	Loop l;
	if (int rc = l.burst.open(argc, argv))
		return rc;
	l.main = g_main_loop_new(nullptr, FALSE);
	const guint msg = g_unix_fd_add(l.burst.msg_fd(), G_IO_IN, on_msg, &l);
	const guint anon = g_unix_fd_add(l.burst.anon_fd(), G_IO_IN, on_anon, &l);
	const guint give_up = g_timeout_add(burst::give_up_ms, on_give_up, &l);
	if (int rc = l.burst.send_all())
		return rc;

	g_main_loop_run(l.main);
	g_source_remove(msg);
	g_source_remove(anon);
	if (!l.gave_up)
		g_source_remove(give_up);
	g_main_loop_unref(l.main);
	return l.burst.finish();
}
