/* SPDX-License-Identifier: MIT */
/*
 * msg_read: read what arrives on the message channel with the piecewise
 * reader, with the C interface.
 *
 *   msg_read [PIECE [COUNT [SECONDS]]]
 *
 * Payloads are handed out in place, in pieces of at most PIECE bytes
 * (default 64); one line per piece or parameter. Ends after COUNT messages
 * (0, the default: no limit), or when no message arrives for SECONDS
 * (default 10). Exit status: 0 when COUNT messages were read, 1 on a set-up
 * or read failure or a time-out, 2 usage.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipcm.h"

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

static int parse_count(const char *s, long *out)
{
	char *end;
	errno = 0;
	*out = strtol(s, &end, 10);
	return errno == 0 && *end == '\0' && *out >= 0;
}

int main(int argc, char **argv)
{
	long piece = 64, count = 0, seconds = 10;
	if (argc > 1 && strcmp(argv[1], "--help") == 0) {
		printf("usage: %s [PIECE [COUNT [SECONDS]]]\n", argv[0]);
		return 0;
	}
	if (argc > 4 || (argc > 1 && !parse_count(argv[1], &piece)) ||
	    (argc > 2 && !parse_count(argv[2], &count)) ||
	    (argc > 3 && !parse_count(argv[3], &seconds)) || piece == 0) {
		fprintf(stderr, "usage: %s [PIECE [COUNT [SECONDS]]]\n", argv[0]);
		return 2;
	}

	ipcm_set_log_level(2);
	if (ipcm_port_common_init() < 0) {
		fprintf(stderr, "msg_read: the port core cannot be set up\n");
		return 1;
	}
	int fd = ipcm_msg_init();
	if (fd < 0) {
		fprintf(stderr, "msg_read: the message channel cannot be opened\n");
		ipcm_port_common_uninit();
		return 1;
	}

	long got = 0;
	int status = 0;
	MsgReadInfo info = {0};
	while (count == 0 || got < count) {
		/* Wait only when the reader needs a new descriptor. */
		if (info.remain_len == 0) {
			struct pollfd p = {fd, POLLIN, 0};
			int ready = poll(&p, 1, (int)(seconds * 1000));
			if (ready <= 0) {
				fprintf(stderr, "msg_read: nothing arrived for %ld s\n", seconds);
				status = 1;
				break;
			}
		}

		uintptr_t slot;
		int n = ipcm_msg_read_data(&slot, (uint32_t)piece);
		if (n < 0 || ipcm_msg_read_info(&info) != 0) {
			fprintf(stderr, "msg_read: read failed (%d)\n", n);
			status = 1;
			break;
		}
		if (info.func_type == 1) {
			/* The slot holds the parameter itself, not an address. */
			printf("port %u msg %u param %u (0x%x)\n", info.port_id, info.msg_id,
			       (unsigned)slot, (unsigned)slot);
		} else {
			/* n bytes at the slot's address, valid until the next buffer
			 * message; the reader returns the buffer itself. */
			printf("port %u msg %u piece %d bytes, %u to come: ", info.port_id,
			       info.msg_id, n, info.remain_len);
			print_text((const unsigned char *)slot, (uint32_t)n);
			putchar('\n');
		}
		if (info.remain_len == 0)
			got++;
	}

	/* Returns the buffer the reader still holds. */
	ipcm_msg_uninit();
	ipcm_port_common_uninit();
	return status;
}
