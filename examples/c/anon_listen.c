/* SPDX-License-Identifier: MIT */
/*
 * anon_listen: print what arrives on the anonymous channel, with the C
 * interface.
 *
 *   anon_listen [COUNT [SECONDS]]
 *
 * Prints one line per message until COUNT messages arrived (0, the
 * default: no limit), SECONDS passed (0, the default: no limit) or SIGINT or
 * SIGTERM came. Exit status: 0 when COUNT messages arrived or a signal
 * ended the run, 1 on a set-up failure or when the time ran out first, 2
 * usage.
 */
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ipcm.h"

static sem_t arrived;
static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

/* Printable bytes as they are, the others escaped. */
static void print_text(const unsigned char *p, uint32_t len)
{
	for (uint32_t i = 0; i < len; i++) {
		if (p[i] == '\n')
			fputs("\\n", stdout);
		else if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\')
			putchar(p[i]);
		else
			printf("\\x%02x", p[i]);
	}
}

/*
 * Runs on the library's receive thread, one message at a time. The payload
 * is valid only during the call: the buffer goes back to the pool after it.
 */
static int on_message(uintptr_t user_data, const AnonMsg *msg)
{
	(void)user_data;
	if (msg->data_type == 1) {
		printf("port %u msg %u param %u (0x%x)\n", msg->port_id, msg->msg_id,
		       (unsigned)msg->data, (unsigned)msg->data);
	} else {
		printf("port %u msg %u buffer %u bytes: ", msg->port_id, msg->msg_id, msg->len);
		print_text((const unsigned char *)msg->data, msg->len);
		putchar('\n');
	}
	fflush(stdout);
	sem_post(&arrived);
	return 0;
}

static int parse_count(const char *s, long *out)
{
	char *end;
	errno = 0;
	*out = strtol(s, &end, 10);
	return errno == 0 && *end == '\0' && *out >= 0;
}

int main(int argc, char **argv)
{
	long count = 0, seconds = 0;
	if (argc > 1 && strcmp(argv[1], "--help") == 0) {
		printf("usage: %s [COUNT [SECONDS]]\n", argv[0]);
		return 0;
	}
	if (argc > 3 || (argc > 1 && !parse_count(argv[1], &count)) ||
	    (argc > 2 && !parse_count(argv[2], &seconds))) {
		fprintf(stderr, "usage: %s [COUNT [SECONDS]]\n", argv[0]);
		return 2;
	}

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal; /* no SA_RESTART: the wait below returns */
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
	sem_init(&arrived, 0, 0);

	ipcm_set_log_level(2);
	if (ipcm_port_common_init() < 0) {
		fprintf(stderr, "anon_listen: the port core cannot be set up\n");
		return 1;
	}
	/* Registered before the channel opens, it sees the first message. */
	ipcm_anon_register_handle(on_message, 0);
	if (ipcm_anon_init() != 0) {
		fprintf(stderr, "anon_listen: the anonymous channel cannot be opened\n");
		ipcm_port_common_uninit();
		return 1;
	}

	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += seconds;

	long got = 0;
	int status = 0;
	while (!stop && (count == 0 || got < count)) {
		int ret = seconds ? sem_timedwait(&arrived, &deadline) : sem_wait(&arrived);
		if (ret == 0) {
			got++;
		} else if (errno == ETIMEDOUT) {
			fprintf(stderr, "anon_listen: %ld of %ld messages in %ld s\n", got, count,
			        seconds);
			status = 1;
			break;
		}
	}

	/* Stops and joins the receive thread before the port core goes. */
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return status;
}
