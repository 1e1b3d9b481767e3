/* SPDX-License-Identifier: MIT */
/*
 * fork_close: the parent opens the anonymous channel and forks; the child
 * closes what it inherited (ipcm_anon_uninit, ipcm_port_common_uninit) and
 * ends; the parent's channel then still sends, and the echo of what it sent
 * still arrives. Run under "ipcm_sim --echo=anon".
 *
 * Exit status 0 when the parent got the echo, 1 otherwise.
 */
#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ipcm.h"

static sem_t echoed;

static int on_message(uintptr_t user_data, const AnonMsg *msg)
{
	(void)user_data;
	if (msg->data_type == 1 && msg->port_id == 5 && msg->data == 42)
		sem_post(&echoed);
	return 0;
}

int main(void)
{
	sem_init(&echoed, 0, 0);
	if (ipcm_port_common_init() < 0)
		return 1;
	ipcm_anon_register_handle(on_message, 0);
	if (ipcm_anon_init() != 0)
		return 1;
	fflush(stdout);
	pid_t child = fork();
	if (child < 0)
		return 1;
	if (child == 0) {
		ipcm_anon_uninit();
		ipcm_port_common_uninit();
		_exit(0);
	}
	int st = 0;
	if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
		return 1;
	int sent = ipcm_anon_send_param(5, 1, 42);
	/* A bound on the wait only: the echo comes at once or never. */
	struct timespec until;
	clock_gettime(CLOCK_REALTIME, &until);
	until.tv_sec += 10;
	int got;
	do
		got = sem_timedwait(&echoed, &until);
	while (got != 0 && errno == EINTR);
	printf("fork_close: send %d, echo %s\n", sent, got == 0 ? "arrived" : "lost");
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return sent == 0 && got == 0 ? 0 : 1;
}
