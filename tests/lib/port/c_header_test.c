/* SPDX-License-Identifier: MIT */
/*
 * The public header compiled as C11 and linked against the library: the
 * records lay out as the driver expects and a few operations that need no
 * driver behave the same from C.
 */
#include <stdio.h>
#include <string.h>

#include "c_check.h"
#include "ipcm.h"

static int handler_a(void *arg)
{
	(void)arg;
	return 1;
}

static int handler_b(void *arg)
{
	(void)arg;
	return 2;
}

int main(void)
{
	/* Descriptor layout, bit by bit, as C sees it. */
	MsgData msg;
	unsigned char bytes[8];
	memset(&msg, 0, sizeof(msg));
	msg.port_id = 2;
	msg.msg_id = 0x7f;
	msg.func_type = 1;
	msg.pos = 0x1012C;
	msg.len = 100;
	memcpy(bytes, &msg, sizeof(bytes));
	CHECK(sizeof(MsgData) == 8);
	CHECK(bytes[0] == 2);
	CHECK(bytes[1] == 0xff);
	CHECK(bytes[4] == 0x2c && bytes[5] == 0x01 && bytes[6] == 0x41 && bytes[7] == 0x06);
	CHECK(sizeof(CacheRange) == 8 && offsetof(CacheRange, len) == 4);

	/* A parameter message: msg_id cut to 7 bits, bytes 2-3 zero, param little-endian. */
	memset(&msg, 0xa5, sizeof(msg));
	msg = ipcm_param_msg(9, 0xff, 0x11223344u);
	memcpy(bytes, &msg, sizeof(bytes));
	CHECK(bytes[0] == 9 && bytes[1] == 0xff && bytes[2] == 0 && bytes[3] == 0);
	CHECK(bytes[4] == 0x44 && bytes[5] == 0x33 && bytes[6] == 0x22 && bytes[7] == 0x11);
	msg = ipcm_param_msg(2, 0x85, 0);
	memcpy(bytes, &msg, sizeof(bytes));
	CHECK(bytes[1] == 0x85 && bytes[4] == 0 && bytes[7] == 0);

	/* Log level accessors. */
	CHECK(ipcm_get_log_level() == 3);
	ipcm_set_log_level(4);
	CHECK(ipcm_log_is_debug() == 1);
	ipcm_set_log_level(0); /* keep the refusals below quiet */
	CHECK(ipcm_log_is_debug() == 0);

	/* Refusals that happen before any driver request. */
	CHECK(ipcm_data_packed(NULL, 10, &msg) == -14);
	CHECK(ipcm_release_buff(NULL) == -22);
	CHECK(ipcm_get_msg_data(NULL) == NULL);
	CHECK(ipcm_common_send_msg(NULL) == -1);
	CHECK(_ipcm_msg_sys_send_cmd(0x80084960u, NULL) == -14);
	CHECK(ipcm_msg_sys_reserved0() == 0 && ipcm_msg_sys_reserved1(9) == 0);

	/* Without a set-up every request fails. */
	CHECK(ipcm_get_buff(64) == NULL);
	CHECK(ipcm_ctl_4c(7) == -1);
	CHECK(ipcm_port_common_uninit() == 0);

	/* Handler lookup: the first match wins. */
	const proc_entry entries[3] = {{4, handler_a, 0}, {9, handler_b, 0}, {9, handler_a, 0}};
	const proc_info table = {3, 3, entries};
	CHECK(port_get_msg_fn(9, &table) == (void *)handler_b);
	CHECK(port_get_msg_fn(5, &table) == NULL);

	return check_status();
}
