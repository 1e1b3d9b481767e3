/*
 * Opens the port core, then the anonymous channel, sends one line in a pool buffer, and closes
 * both in reverse order.
 */
#include "report.h"

#include <string.h>

#include <ipcm.h>

int report_status(const char *line)
{
	size_t len = strlen(line);
	MsgData msg;
	void *buf;
	int ret;

	if (ipcm_port_common_init() < 0)
		return -1;
	if (ipcm_anon_init() != 0) {
		ipcm_port_common_uninit();
		return -1;
	}
	buf = ipcm_get_buff((int)len);
	ret = buf ? 0 : -1;
	if (buf) {
		memcpy(buf, line, len);
		memset(&msg, 0, sizeof(msg));
		msg.port_id = 2;
		ret = ipcm_data_packed(buf, (int)len, &msg);
		if (ret == 0)
			ret = ipcm_anon_send_msg(&msg);
		/* Until a send succeeds, the buffer is still ours to return. */
		if (ret != 0)
			ipcm_release_buff(buf);
	}
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return ret;
}
