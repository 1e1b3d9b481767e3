/* SPDX-License-Identifier: MIT */
/*
 * The message channel: whole descriptors written to and read from /dev/ipcm,
 * the piecewise payload reader ipcm_msg_read_data(), and the channel's names
 * for the port core's buffer operations.
 *
 * The reader keeps the last descriptor it took in cur_msg; the 12-bit len of
 * that copy is the count of payload bytes not handed out yet (remain_len) and
 * is counted down in place. The buffer of the last payload handed out stays
 * with the channel (held_pos) until the next buffer message or the uninit.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_log.h"
#include "ipcm_private.h"

namespace
{

constexpr int32_t MSG_POS_NONE = -1;
constexpr int MSG_PARAM_LEN = 4;

struct MsgChannel {
	int fd = IPCM_FD_NONE;
	MsgData cur_msg{};
	int32_t cur_pos = 0;
	int32_t held_pos = MSG_POS_NONE;
	/* cur_msg holds a descriptor handed out since the last init. */
	bool cur_valid = false;
};

MsgChannel msg_channel;

/*
 * The checks before a whole-descriptor write or read: the channel's
 * descriptor, or -EFAULT without a descriptor to transfer and -EBADF while the
 * channel is closed. It logs nothing; the caller logs the refusal with
 * msg_log_refused() so that the line names the public call.
 */
int msg_transfer_fd(const MsgData *msg)
{
	if (msg == nullptr)
		return ipcm_refuse(-EFAULT);
	int fd = msg_channel.fd;
	return fd == IPCM_FD_NONE ? ipcm_refuse(-EBADF) : fd;
}

} // namespace

/* A macro, not a function: __func__ in the line is the caller's. */
#define msg_log_refused(ret)                                                                       \
	do {                                                                                       \
		if ((ret) == -EFAULT)                                                              \
			ipcm_err("data is null.\n");                                               \
		else                                                                               \
			ipcm_err("msg channel not open.\n");                                       \
	} while (0)

extern "C" {

int ipcm_msg_init(void)
{
	MsgChannel *ch = &msg_channel;

	/* The channel needs /dev/mem to open, not afterwards. */
	int fd = ipcm_open_node(__func__, ch->fd != IPCM_FD_NONE, "msg channel already open.\n",
	                        IPCM_DEV_MSG, nullptr);
	if (fd < 0)
		return fd;
	ch->fd = fd;

	ch->held_pos = MSG_POS_NONE;
	ch->cur_msg.len = 0;
	ch->cur_valid = false;
	ipcm_debug("sizeof(MsgData): %lu\n", static_cast<unsigned long>(sizeof(MsgData)));
	return ch->fd;
}

int ipcm_msg_uninit(void)
{
	MsgChannel *ch = &msg_channel;

	if (ch->held_pos != MSG_POS_NONE) {
		ipcm_pool_release(ch->held_pos);
		ch->held_pos = MSG_POS_NONE;
	}
	ch->cur_msg.len = 0;
	ch->cur_valid = false;

	if (ch->fd != IPCM_FD_NONE) {
		ipcm_drain_queued(ch->fd);
		close(ch->fd);
		ch->fd = IPCM_FD_NONE;
	}
	return 0;
}

int ipcm_msg_write_msg(const MsgData *msg)
{
	int fd = msg_transfer_fd(msg);
	if (fd < 0) {
		msg_log_refused(fd);
		return fd;
	}
	int rc = static_cast<int>(write(fd, msg, sizeof(*msg)));
	if (rc < 0) [[unlikely]]
		ipcm_failed(IPCM_CALL_WRITE, rc);
	return rc;
}

int ipcm_msg_read_msg(MsgData *msg)
{
	int fd = msg_transfer_fd(msg);
	if (fd < 0) {
		msg_log_refused(fd);
		return fd;
	}
	int rc = static_cast<int>(read(fd, msg, sizeof(*msg)));
	if (rc < 0) [[unlikely]]
		ipcm_failed(IPCM_CALL_READ, rc);
	return rc;
}

int ipcm_msg_read_data(uintptr_t *out, uint32_t max)
{
	MsgChannel *ch = &msg_channel;

	ipcm_debug("remain_len(%d) cur_pos(%d)\n", static_cast<int>(ch->cur_msg.len),
	           static_cast<int>(ch->cur_pos));
	if (out == nullptr) {
		ipcm_err("data is null.\n");
		return ipcm_refuse(-EFAULT);
	}

	/* In payload: hand out the next piece, no driver request. */
	uint32_t remain_len = ch->cur_msg.len;
	if (remain_len != 0) {
		*out = reinterpret_cast<uintptr_t>(
		    ipcm_pool_span(static_cast<uint32_t>(ch->cur_pos), 0));
		if (remain_len <= max) {
			ch->cur_msg.len = 0;
			return static_cast<int>(remain_len);
		}
		ch->cur_msg.len = remain_len - max;
		ch->cur_pos += static_cast<int32_t>(max);
		return static_cast<int>(max);
	}

	/*
	 * Take the next descriptor into a copy first, so a failed read or a
	 * refused payload leaves the reader exactly as it was.
	 */
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	int ret = ipcm_msg_read_msg(&msg);
	if (ret < 0)
		return ret;
	if (ret < static_cast<int>(sizeof(msg))) {
		/* Part of a descriptor is none: nothing to hand out or return. */
		ipcm_err("read %d bytes of a descriptor, want %u.\n", ret,
		         static_cast<unsigned>(sizeof(msg)));
		return ipcm_refuse(-EIO);
	}

	if (msg.func_type == 1) {
		ch->cur_msg = msg;
		ch->cur_valid = true;
		*out = msg.param;
		ch->cur_msg.len = 0;
		return MSG_PARAM_LEN;
	}

	uint32_t pos = msg.pos;
	uint32_t len = msg.len;
	void *addr = ipcm_pool_span(pos, len);
	if (!addr) {
		ipcm_err("msg recv buff out of pool, port id(%u) msg id(%u) pos(%u) len(%u).\n",
		         unsigned(msg.port_id), unsigned(msg.msg_id), unsigned(pos), unsigned(len));
		ipcm_pool_release(static_cast<int>(pos));
		return ipcm_refuse(-EINVAL);
	}

	ch->cur_msg = msg;
	ch->cur_valid = true;
	if (ch->held_pos != MSG_POS_NONE)
		ipcm_pool_release(ch->held_pos);
	ch->held_pos = static_cast<int32_t>(pos);
	ch->cur_pos = static_cast<int32_t>(pos);

	*out = reinterpret_cast<uintptr_t>(addr);
	ipcm_inv_data(addr, static_cast<int>(len));

	if (len <= max) {
		ch->cur_pos += static_cast<int32_t>(len);
		ch->cur_msg.len = 0;
		return static_cast<int>(len);
	}
	ch->cur_msg.len = len - max;
	ch->cur_pos += static_cast<int32_t>(max);
	return static_cast<int>(max);
}

void *ipcm_msg_get_buff(int size)
{
	return ipcm_get_buff(size);
}

int ipcm_msg_release_buff(void *data)
{
	return ipcm_release_buff(data);
}

int ipcm_msg_inv_data(void *data, int len)
{
	return ipcm_inv_data(data, len);
}

int ipcm_msg_flush_data(void *data, int len)
{
	return ipcm_flush_data(data, len);
}

void *ipcm_msg_get_msg_data(const MsgData *msg)
{
	return ipcm_get_msg_data(msg);
}

int ipcm_msg_data_packed(void *data, int len, MsgData *msg)
{
	return ipcm_data_packed(data, len, msg);
}

int ipcm_msg_ctl_4c(uint8_t value)
{
	return ipcm_ctl_4c(value);
}

int ipcm_msg_ctl_4d(uint8_t value)
{
	return ipcm_ctl_4d(value);
}

int ipcm_msg_read_info(MsgReadInfo *info)
{
	const MsgChannel *ch = &msg_channel;

	if (info == nullptr)
		return ipcm_refuse(-EFAULT);
	if (!ch->cur_valid)
		return ipcm_refuse(-ENODATA);
	info->port_id = ch->cur_msg.port_id;
	info->msg_id = ch->cur_msg.msg_id;
	info->func_type = ch->cur_msg.func_type;
	info->remain_len = ch->cur_msg.func_type == 1 ? 0 : ch->cur_msg.len;
	return 0;
}

} // extern "C"
