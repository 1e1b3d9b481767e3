// SPDX-License-Identifier: MIT
//
// ipcm_send: sends one text line to port 2 of the companion core.
//
//   ipcm_send WORD [WORD [WORD]]
//
// The words are joined by single spaces and ended by a newline, placed in a
// pool buffer and sent as a buffer message (msg_id 0) over the anonymous
// channel. The program then pauses 3 seconds and shuts down again.
//
// Exit status: 0 after a send attempt, whatever its outcome; 255 for a wrong
// number of words, no pool buffer, or an anonymous node that cannot be
// opened.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "capture/fields.hpp"
#include "ipcm.h"
#include "ipcm/log.hpp"

namespace
{

constexpr uint8_t kConsolePort = 2;
constexpr int kLineMax = 1023; /* text bytes; the buffer adds the zero byte */
constexpr unsigned kPauseSeconds = 3;

} // namespace

int main(int argc, char **argv)
{
	char line[kLineMax + 1];
	MsgData msg;

	/* A port core that is not usable shows as no pool buffer below. */
	ipcm_port_common_init();

	int ret = ipcm_anon_init();
	if (ret != 0) {
		ipcm_err("======anon test ipcm_anon_init fail:%d.\n", ret);
		return ret;
	}

	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = kConsolePort;
	msg.msg_id = 0;
	msg.func_type = 0;

	/* The words are data: they only ever fill %s fields. */
	int n;
	switch (argc) {
	case 2:
		n = std::snprintf(line, sizeof(line), "%s\n", argv[1]);
		break;
	case 3:
		n = std::snprintf(line, sizeof(line), "%s %s\n", argv[1], argv[2]);
		break;
	case 4:
		n = std::snprintf(line, sizeof(line), "%s %s %s\n", argv[1], argv[2], argv[3]);
		break;
	default:
		ipcm_anon_uninit();
		ipcm_port_common_uninit();
		return -1;
	}

	/* A longer line is cut to what the buffer holds, losing its newline. */
	int len = n < 0 ? 0 : (n > kLineMax ? kLineMax : n);

	void *buf = ipcm_get_buff(len);
	if (buf == nullptr) {
		ipcm_err("ipcm get buf fail.\n");
		return -1;
	}
	std::memcpy(buf, line, static_cast<size_t>(len));
	ret = ipcm_data_packed(buf, len, &msg);
	if (ret != 0) {
		/* Nothing can be sent from this buffer: it is still ours. */
		ipcm_err("======ipcm_data_packed fail ret:%d, not sent\n", ret);
		ipcm_release_buff(buf);
	} else if ((ret = ipcm_anon_send_msg(&msg)) != 0) {
		ipcm_err("======ipcm_anon_send_msg send fail msg:%lx ret:%d\n",
		         static_cast<unsigned long>(ipcmcap::decode_record(msg).head()), ret);
		/* The driver did not take the descriptor: the buffer is still ours. */
		ipcm_release_buff(buf);
	}

	sleep(kPauseSeconds);

	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return 0;
}
