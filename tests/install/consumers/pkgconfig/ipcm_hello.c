/* Sends its argument as one text line to port 2 of the companion core. */
#include <stdio.h>
#include <string.h>

#include <ipcm.h>

int main(int argc, char **argv)
{
	const char *text = argc > 1 ? argv[1] : "hello";
	size_t len = strlen(text);
	MsgData msg;
	void *buf;
	int ret;

	if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0) {
		fprintf(stderr, "ipcm_hello: no IPCM driver\n");
		return 1;
	}
	buf = ipcm_get_buff((int)len);
	if (buf == NULL) {
		fprintf(stderr, "ipcm_hello: no pool buffer\n");
		return 1;
	}
	memcpy(buf, text, len);
	memset(&msg, 0, sizeof(msg));
	msg.port_id = 2;
	ret = ipcm_data_packed(buf, (int)len, &msg);
	if (ret == 0)
		ret = ipcm_anon_send_msg(&msg);
	if (ret != 0) {
		/* Not sent: the buffer is still ours. */
		fprintf(stderr, "ipcm_hello: send failed: %d\n", ret);
		ipcm_release_buff(buf);
	}
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return ret == 0 ? 0 : 1;
}
