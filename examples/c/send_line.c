/* SPDX-License-Identifier: MIT */
/*
 * send_line: send one text line to port 2 of the companion core over the
 * anonymous channel, with the C interface.
 *
 *   send_line WORD...
 *
 * The words are joined by single spaces and ended by a newline. Exit
 * status: 0 sent, 1 not sent (the reason on standard error), 2 usage.
 */
#include <stdio.h>
#include <string.h>

#include "ipcm.h"

#define CONSOLE_PORT 2

int main(int argc, char **argv)
{
	if (argc < 2 || strcmp(argv[1], "--help") == 0) {
		fprintf(argc < 2 ? stderr : stdout, "usage: %s WORD...\n", argv[0]);
		return argc < 2 ? 2 : 0;
	}

	char line[IPCM_MSG_LEN_MAX + 1];
	size_t len = 0;
	for (int i = 1; i < argc; i++) {
		int n = snprintf(line + len, sizeof(line) - len, "%s%s", i > 1 ? " " : "", argv[i]);
		if (n < 0 || (size_t)n >= sizeof(line) - len - 1) {
			fprintf(stderr, "send_line: the line is longer than %u bytes\n",
			        IPCM_MSG_LEN_MAX);
			return 2;
		}
		len += (size_t)n;
	}
	line[len++] = '\n';

	/* Errors and warnings only; the library's info lines stay hidden. */
	ipcm_set_log_level(2);

	/* The port core first, the channel on top of it. */
	if (ipcm_port_common_init() < 0) {
		fprintf(stderr, "send_line: the port core cannot be set up\n");
		return 1;
	}
	int ret = ipcm_anon_init();
	if (ret != 0) {
		fprintf(stderr, "send_line: the anonymous channel cannot be opened (%d)\n", ret);
		ipcm_port_common_uninit();
		return 1;
	}

	int status = 1;
	void *buf = ipcm_get_buff((int)len);
	if (buf == NULL) {
		fprintf(stderr, "send_line: no pool buffer\n");
	} else {
		memcpy(buf, line, len);

		MsgData msg;
		memset(&msg, 0, sizeof(msg));
		msg.port_id = CONSOLE_PORT;
		msg.msg_id = 0;
		msg.func_type = 0;                     /* a buffer message */
		ipcm_data_packed(buf, (int)len, &msg); /* position, length; flushes */

		ret = ipcm_anon_send_msg(&msg);
		if (ret == 0) {
			/* The buffer is the receiver's now: never release it here. */
			printf("sent %zu bytes to port %d\n", len, CONSOLE_PORT);
			status = 0;
		} else {
			/* Refused: the buffer is still ours to return. */
			ipcm_release_buff(buf);
			fprintf(stderr, "send_line: send refused (%d)\n", ret);
		}
	}

	/* Channels closed first, the port core last. */
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return status;
}
