// SPDX-License-Identifier: MIT
//
// ipcm_send: sends one text line to port 2 of the companion core.
//
//   ipcm_send [--] WORD [WORD [WORD]]
//   ipcm_send --help | --version
//
// The words are joined by single spaces and ended by a newline, placed in a
// pool buffer and sent as a buffer message (msg_id 0) over the anonymous
// channel. The program then pauses 3 seconds and shuts down again.
//
// --help or --version as the only argument prints the help or the version;
// after "--" every word is sent as it is, "--help" too.
//
// The port core is set up and the anonymous channel opened before the words
// are counted: a wrong count is refused (the usage line on standard error)
// after the set-up's lines on standard output, and both nodes are closed
// again (up to 3 seconds while the receive thread stops).
//
// Exit status: 0 after a send attempt, whatever its outcome; 255 for a wrong
// number of words (with the usage line on standard error), no pool buffer,
// or an anonymous node that cannot be opened (named on standard error; the
// words are then not looked at).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/fields.hpp"
#include "ipcm.h"
#include "ipcm/log.hpp"
#include "ipcmcli/messages.hpp"

namespace
{

constexpr uint8_t kConsolePort = 2;
constexpr int kLineMax = 1023; /* text bytes; the buffer adds the zero byte */
constexpr unsigned kPauseSeconds = 3;
constexpr int kFailed = 255;
const char kSynopsis[] = "[--] WORD [WORD [WORD]]";

void help()
{
	std::printf("Usage: ipcm_send %s\n"
	            "       ipcm_send --help | --version\n"
	            "\n"
	            "Sends the words, joined by single spaces and ended by a newline, as one\n"
	            "buffer message to port 2 of the companion core (its console), pauses %u\n"
	            "seconds and shuts down. Words after \"--\" are sent as they are.\n"
	            "\n"
	            "Exit status: 0 after a send attempt, whatever its outcome; 255 for a\n"
	            "wrong number of words, no pool buffer, or an anonymous node that cannot be\n"
	            "opened.\n",
	            kSynopsis, kPauseSeconds);
}

} // namespace

int main(int argc, char **argv)
{
	char line[kLineMax + 1];
	MsgData msg;

	if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
		help();
		return 0;
	}
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
		ipcmcli::version_line("ipcm_send");
		return 0;
	}
	if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
		// The words follow; the program's name stays first.
		argv[1] = argv[0];
		argv++;
		argc--;
	}
	/* A port core that is not usable shows as no pool buffer below. */
	ipcm_port_common_init();

	int ret = ipcm_anon_init();
	if (ret != 0) {
		ipcm_err("======anon test ipcm_anon_init fail:%d.\n", ret);
		std::string missing;
		if (ipcmcli::driver_missing(&missing))
			ipcmcli::error_line("ipcm_send", "%s", missing.c_str());
		return ret;
	}

	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = kConsolePort;
	msg.msg_id = 0;
	msg.func_type = 0;

	/* The words are counted only now, with both nodes open: a wrong count
	   still shows what the set-up logged, and closes what it opened. */
	if (argc < 2 || argc > 4) {
		ipcmcli::error_line("ipcm_send", "%s",
		                    argc < 2 ? "no words to send" : "at most three words");
		ipcmcli::usage_lines("ipcm_send", kSynopsis);
		ipcm_anon_uninit();
		ipcm_port_common_uninit();
		return kFailed;
	}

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
	default: // counted above
		return kFailed;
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
