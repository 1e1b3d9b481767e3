/* SPDX-License-Identifier: MIT */
/*
 * ping: a small request/reply client on the message channel, the program
 * that test_ping.py drives through the simulator's control connection.
 *
 *   ping WORD...
 *
 * Sends each WORD as a buffer message to port 5 (msg_id 1) and waits at
 * most 5 s for the companion core's reply, printed as "reply: TEXT" or
 * "reply: param N". Exit status: 0 when every word got its reply, 1 on a
 * set-up or send failure or a missing reply, 2 usage.
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "ipcm.h"

static int send_word(const char *word)
{
	int len = (int)strlen(word);
	void *p = ipcm_get_buff(len);
	if (p == NULL) {
		fprintf(stderr, "ping: no pool buffer for %d bytes\n", len);
		return -1;
	}
	memcpy(p, word, (size_t)len);
	MsgData m;
	memset(&m, 0, sizeof m);
	m.port_id = 5;
	m.msg_id = 1;
	if (ipcm_data_packed(p, len, &m) != 0 || ipcm_msg_write_msg(&m) < 0) {
		fprintf(stderr, "ping: sending '%s' failed\n", word);
		ipcm_release_buff(p);
		return -1;
	}
	return 0;
}

static int read_reply(int fd)
{
	struct pollfd pfd = {fd, POLLIN, 0};
	if (poll(&pfd, 1, 5000) != 1) {
		fprintf(stderr, "ping: no reply within 5 s\n");
		return -1;
	}
	MsgData d;
	if (ipcm_msg_read_msg(&d) != (int)sizeof d) {
		fprintf(stderr, "ping: reading the reply failed\n");
		return -1;
	}
	if (d.func_type) {
		printf("reply: param %u\n", (unsigned)d.param);
	} else {
		const char *text = ipcm_get_msg_data(&d);
		ipcm_inv_data((void *)text, (int)d.len);
		printf("reply: %.*s\n", (int)d.len, text);
		ipcm_release_buff_by_pos((int)d.pos);
	}
	fflush(stdout);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s WORD...\n", argv[0]);
		return 2;
	}
	ipcm_set_log_level(1);
	if (ipcm_port_common_init() < 0) {
		fprintf(stderr, "ping: the port core cannot be set up\n");
		return 1;
	}
	int fd = ipcm_msg_init();
	int status = fd < 0 ? 1 : 0;
	for (int i = 1; status == 0 && i < argc; i++)
		if (send_word(argv[i]) != 0 || read_reply(fd) != 0)
			status = 1;
	if (fd >= 0)
		ipcm_msg_uninit();
	ipcm_port_common_uninit();
	return status;
}
