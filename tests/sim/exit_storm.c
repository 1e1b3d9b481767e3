/* SPDX-License-Identifier: MIT */
/*
 * exit_storm COUNT AT_ONCE HOW [buffer]: starts COUNT processes, AT_ONCE
 * at a time; each opens the anonymous channel, sends one parameter message
 * (port 5, msg 1, its number), with "buffer" also one buffer message
 * (port 6, msg 2, 8 bytes), and ends at once as HOW says:
 *   exit    exit(0) without closing anything
 *   _exit   _exit(0)
 *   signal  SIGKILL to itself
 *   uninit  ipcm_anon_uninit and ipcm_port_common_uninit, then exit(0)
 * Prints "exit_storm: N sent" with N the sends that returned 0 (counted in
 * a page the processes share, before each ends), and exits 0 when every
 * process made its sends, 1 otherwise.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipcm.h"

static unsigned *sent_total;

/* The child's part. */
static void one(unsigned n, const char *how, int buffer)
{
	int sent = 0;
	if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0)
		_exit(100);
	if (ipcm_anon_send_param(5, 1, n) == 0)
		sent++;
	if (buffer) {
		void *p = ipcm_get_buff(8);
		MsgData m;
		memset(&m, 0, sizeof m);
		if (p) {
			memcpy(p, "storm!!", 8);
			if (ipcm_data_packed(p, 8, &m) == 0) {
				m.port_id = 6;
				m.msg_id = 2;
				m.func_type = 0;
				if (ipcm_anon_send_msg(&m) == 0)
					sent++;
			}
		}
	}
	__atomic_fetch_add(sent_total, (unsigned)sent, __ATOMIC_SEQ_CST);
	if (strcmp(how, "_exit") == 0)
		_exit(0);
	if (strcmp(how, "signal") == 0)
		kill(getpid(), SIGKILL);
	if (strcmp(how, "uninit") == 0) {
		ipcm_anon_uninit();
		ipcm_port_common_uninit();
	}
	exit(sent == (buffer ? 2 : 1) ? 0 : 1);
}

int main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	const unsigned count = (unsigned)strtoul(argv[1], NULL, 10);
	const unsigned at_once = (unsigned)strtoul(argv[2], NULL, 10);
	const char *how = argv[3];
	const int buffer = argc > 4 && strcmp(argv[4], "buffer") == 0;
	const int killed = strcmp(how, "signal") == 0;
	unsigned started = 0, running = 0;
	int ok = 1;
	sent_total = mmap(NULL, sizeof *sent_total, PROT_READ | PROT_WRITE,
	                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (sent_total == MAP_FAILED)
		return 1;
	fflush(stdout);
	while (started < count || running > 0) {
		if (started < count && running < at_once) {
			pid_t p = fork();
			if (p < 0)
				return 1;
			if (p == 0)
				one(started, how, buffer);
			started++;
			running++;
			continue;
		}
		int st;
		if (wait(&st) < 0)
			return 1;
		running--;
		if (killed ? !WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL
		           : !WIFEXITED(st) || WEXITSTATUS(st) != 0)
			ok = 0;
	}
	printf("exit_storm: %u sent\n", *sent_total);
	return ok && *sent_total == count * (buffer ? 2u : 1u) ? 0 : 1;
}
