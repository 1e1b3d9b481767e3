/* SPDX-License-Identifier: MIT */
/*
 * The system channel: requests on /dev/ipcm_sys for the companion core's
 * system information and for the address of its log buffer.
 */
#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_log.h"
#include "ipcm_private.h"

namespace
{

/* Descriptor of /dev/ipcm_sys; IPCM_FD_NONE while the channel is closed. */
constinit int sys_fd = IPCM_FD_NONE;

} // namespace

extern "C" {

int ipcm_sys_init(void)
{
	/* The channel only needs to know that the memory node can be opened. */
	int fd = ipcm_open_node(__func__, sys_fd != IPCM_FD_NONE, "sys channel already open.\n",
	                        IPCM_DEV_SYS, nullptr);
	if (fd < 0)
		return fd;
	sys_fd = fd;
	return 0;
}

int ipcm_sys_uninit(void)
{
	if (sys_fd != IPCM_FD_NONE) {
		close(sys_fd);
		sys_fd = IPCM_FD_NONE;
	}
	return 0;
}

int _ipcm_msg_sys_send_cmd(uint32_t cmd, MsgData *msg)
{
	if (!msg) {
		ipcm_err("msg is null.\n");
		return ipcm_refuse(-EFAULT);
	}
	int rc = ioctl(sys_fd, static_cast<unsigned long>(cmd), msg);
	if (rc < 0)
		ipcm_failed(IPCM_CALL_REQUEST, rc);
	return rc;
}

int ipcm_msg_sys_get_sysinfo(void)
{
	MsgData reply = {};
	int ret = _ipcm_msg_sys_send_cmd(IPCM_IOC_SYS_INFO, &reply);
	if (ret != 0)
		ipcm_err("_ipcm_msg_sys_send_cmd err.\n");
	return ret;
}

int ipcm_msg_sys_get_log(void **uart)
{
	if (!uart) {
		ipcm_err("uart is null.\n");
		return ipcm_refuse(-EFAULT);
	}
	MsgData reply = {};
	int ret = _ipcm_msg_sys_send_cmd(IPCM_IOC_SYS_LOG, &reply);
	if (ret != 0) {
		ipcm_err("_ipcm_msg_sys_send_cmd err ret:%d.\n", ret);
		return ret;
	}
	const uint32_t paddr = reply.param;
	ipcm_info("get log paddr:%x\n", paddr);
	*uart = ipcm_get_user_addr(paddr);
	ipcm_debug("*uart:%p\n", *uart);
	return ret;
}

int ipcm_msg_sys_reserved0(void)
{
	return 0;
}

int ipcm_msg_sys_reserved1(uint32_t value)
{
	(void)value;
	return 0;
}

} /* extern "C" */
