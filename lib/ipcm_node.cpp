/* SPDX-License-Identifier: MIT */
/*
 * Opening a node for a set-up: the one sequence every init follows.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ipcm.h"
#include "ipcm_log.h"
#include "ipcm_private.h"

int ipcm_open_node(const char *func, bool already_open, const char *already_line, const char *path,
                   int *mem_fd)
{
	if (already_open) {
		ipcm_err_in(func, "%s", already_line);
		return ipcm_refuse(-EBUSY);
	}
	int fd = open(path, O_RDWR);
	if (fd < 0) {
		ipcm_failed(IPCM_CALL_OPEN, fd);
		ipcm_err_in(func, "open %s fail. return:%d!\n", path, fd);
		return fd;
	}
	int mem = open(IPCM_DEV_MEM, O_RDWR | O_SYNC);
	if (mem < 0) {
		const int err = errno;
		ipcm_failed(IPCM_CALL_OPEN, mem);
		ipcm_err_in(func, "open %s fail. return:%d!\n", IPCM_DEV_MEM, mem);
		close(fd);
		/* The caller sees the open's errno, not the close's. */
		errno = err;
		return mem;
	}
	if (mem_fd)
		*mem_fd = mem;
	else
		close(mem);
	return fd;
}
