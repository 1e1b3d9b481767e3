/* SPDX-License-Identifier: MIT */
/*
 * The public headers as an application includes them: compiled (not run)
 * as C11, C17, C++17 and C++20 with every warning enabled and turned into an
 * error, by each compiler the build has.
 */
#include "ipcm.h"
#include "ipcm_exercise.h"
#include "ipcm_version.h"

int ipcm_header_probe(const MsgData *in, AnonMsg *out);

int ipcm_header_probe(const MsgData *in, AnonMsg *out)
{
	MsgData msg = *in;
	msg.pos = IPCM_MSG_POS_MAX;
	msg.len = IPCM_MSG_LEN_MAX;
	out->port_id = msg.port_id;
	out->msg_id = msg.msg_id;
	out->data_type = msg.func_type;
	out->data = msg.param;
	out->len = (uint32_t)sizeof(CacheRange);
	return IPCM_VERSION_MAJOR + IPCM_LOG_DEBUG + (int)sizeof(IPCM_VERSION_STRING);
}
