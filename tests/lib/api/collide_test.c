/* SPDX-License-Identifier: MIT */
/*
 * An application with globals of its own named as the library's internals
 * would be: it links (a static build would refuse two definitions) and the
 * library keeps its own state (a shared build would bind the library to the
 * application's variables).
 */
#include <stdio.h>
#include <string.h>

#include "c_check.h"
#include "ipcm.h"
#include "ipcm_exercise.h"

/* Names of the library's and the exercise routines' internal state. */
int log_level = 0;
int port_common = 0;
int anon_handle = 0;
int msg_channel = 0;
int sys_fd = 0;
int hook_slot = 0;
int sink_fn = 0;
int ipcm_pool_range_ok = 0;

static char seen[256];
static int seen_level;

static void capture(void *context, int level, const char *line, size_t len)
{
	(void)context;
	seen_level = level;
	if (len >= sizeof(seen))
		len = sizeof(seen) - 1;
	memcpy(seen, line, len);
	seen[len] = '\0';
}

int main(void)
{
	/* The library's level starts at 3, whatever the application's says. */
	CHECK(ipcm_get_log_level() == 3);
	CHECK(ipcm_set_log_sink(capture, NULL) == 0);
	CHECK(ipcm_release_buff(NULL) == -22);
	CHECK(seen_level == IPCM_LOG_ERR);
	CHECK(strstr(seen, "<err>[ipcm_release_buff:") == seen);

	/* The application's variables are its own. */
	ipcm_set_log_level(0);
	CHECK(log_level == 0 && port_common == 0 && sink_fn == 0);
	log_level = 7;
	CHECK(ipcm_get_log_level() == 0);
	CHECK(anon_test_register_handle_hook(NULL, 0) == -1);
	ipcm_set_log_sink(NULL, NULL);

	CHECK(test_size_count == 15);
	return check_status();
}
