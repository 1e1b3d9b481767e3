/* SPDX-License-Identifier: MIT */
/*
 * write_over HOW: a program that writes over the memory it shares with the
 * runner, then goes on using the pool.
 *   ppid    writes its parent's process id (the runner's) into every word
 *           of every shared writable mapping it has, the window aside
 *   zombie  a child writes its own process id there the same way and ends
 *           without being waited for (a zombie as long as this program
 *           lives)
 * Then sends a parameter message on the anonymous channel and a buffer
 * message of a buffer it took before (an echo of which, under --echo=anon,
 * takes a buffer of the pool in the runner), and takes and returns a
 * buffer. Prints "write_over: written over" once it has, and
 * "write_over: done" at the end, and exits 0.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipcm.h"

/* Under a thread checker the writes are the hostile act itself, racing with
   the interposer's atomic reads on purpose: not checked. */
#if defined(__SANITIZE_THREAD__)
#define WRITE_OVER_UNCHECKED __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WRITE_OVER_UNCHECKED __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef WRITE_OVER_UNCHECKED
#define WRITE_OVER_UNCHECKED
#endif

/* Every word of every shared writable mapping but the window's. */
WRITE_OVER_UNCHECKED static void write_over(uint32_t value)
{
	FILE *f = fopen("/proc/self/maps", "r");
	char line[512];
	if (!f)
		return;
	while (fgets(line, sizeof line, f)) {
		unsigned long lo, hi;
		char perms[8];
		if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3)
			continue;
		if (perms[1] != 'w' || perms[3] != 's' || strstr(line, "ipcm_sim_mem"))
			continue;
		for (uint32_t *w = (uint32_t *)lo; w < (uint32_t *)hi; w++)
			*w = value;
	}
	fclose(f);
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0)
		return 1;
	/* Taken before: sent after, when an echo of it needs the pool. */
	void *kept = ipcm_get_buff(64);
	MsgData m;
	memset(&m, 0, sizeof m);
	if (!kept || ipcm_data_packed(kept, 8, &m) != 0)
		return 1;
	memcpy(kept, "hostile", 8);
	m.port_id = 6;
	m.msg_id = 2;
	if (strcmp(argv[1], "ppid") == 0) {
		write_over((uint32_t)getppid());
	} else if (strcmp(argv[1], "zombie") == 0) {
		fflush(stdout);
		pid_t child = fork();
		if (child < 0)
			return 1;
		if (child == 0) {
			write_over((uint32_t)getpid());
			_exit(0);
		}
		/* Until it has ended, left a zombie: the wait leaves it one. */
		siginfo_t info;
		waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT);
	} else {
		return 2;
	}
	printf("write_over: written over\n");
	fflush(stdout);
	/* The send first: the runner takes it at once, whatever the pool's
	 * space holds. */
	ipcm_anon_send_param(5, 1, 7);
	ipcm_anon_send_msg(&m);
	void *p = ipcm_get_buff(64);
	if (p)
		ipcm_release_buff(p);
	printf("write_over: done\n");
	return 0;
}
