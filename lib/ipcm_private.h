/* SPDX-License-Identifier: MIT */
/*
 * Library-internal declarations shared between the port core and the
 * channels. Not installed.
 */
#ifndef IPCM_PRIVATE_H
#define IPCM_PRIVATE_H

#include <cerrno>
#include <cstdint>

#include "ipcm.h"

/* Descriptor value that no open descriptor can have. */
constexpr int IPCM_FD_NONE = -1;

/*
 * The calling thread's failure record (ipcm_last_failure()), written on every
 * failure path before the operation returns: ipcm_failed() after a system
 * call that failed, with its errno, ipcm_refuse() for a refusal of the
 * library's own. Out of line and cold: the paths that succeed pay nothing.
 */
[[gnu::cold, gnu::noinline]] void ipcm_note_failure(int call, int err);

/* rc, the failed result of a system call of kind `call`, recorded with errno. */
inline int ipcm_failed(int call, int rc)
{
	ipcm_note_failure(call, errno);
	return rc;
}

/* The library's own refusal `code` (a negated errno), recorded. */
inline int ipcm_refuse(int code)
{
	ipcm_note_failure(IPCM_CALL_LIBRARY, -code);
	return code;
}

/* A null result of the library's own refusal, recorded with `err`. */
inline void *ipcm_refuse_null(int err)
{
	ipcm_note_failure(IPCM_CALL_LIBRARY, err);
	return nullptr;
}

/*
 * The port core's state: written by its set-up and tear-down (ipcm_port.cpp)
 * while no other thread uses the library, read by every operation. In this
 * header so that the receive paths check a payload without a call.
 */
struct IpcmPortCommon {
	int core_fd;
	int mem_fd;
	uint8_t *map_rtos_base;
	uint8_t *pool_base;
	uint32_t pos_offset;
	uint32_t ipcm_pool_addr;
	uint32_t pool_size;
	uint32_t rtos_addr;
	uint32_t rtos_size;
};
extern IpcmPortCommon ipcm_port_common;

/*
 * True when the payload [pos, pos + len) lies inside the mapped pool, that
 * is pos_offset + pos + len <= pool_size. Used before a received payload is
 * handed to anyone.
 */
inline bool ipcm_pool_range_ok(uint32_t pos, uint32_t len)
{
	const IpcmPortCommon &pc = ipcm_port_common;
	return pc.pool_base && uint64_t(pc.pos_offset) + pos + len <= pc.pool_size;
}

/*
 * The user address of the payload [pos, pos + len) when it lies inside the
 * mapped pool, else null: the range check and the address in one, for the
 * receive paths.
 */
inline void *ipcm_pool_span(uint32_t pos, uint32_t len)
{
	const IpcmPortCommon &pc = ipcm_port_common;
	if (!pc.pool_base || uint64_t(pc.pos_offset) + pos + len > pc.pool_size)
		return nullptr;
	return pc.pool_base + pc.pos_offset + pos;
}

/*
 * ipcm_release_buff_by_pos() itself, under a name that is not exported: the
 * library's own calls bind to it directly instead of through the exported
 * name's procedure linkage.
 */
extern "C" int ipcm_pool_release(int pos);

/*
 * Takes every descriptor queued on a channel's node without waiting, returns
 * the buffer of each buffer message among them and logs one info line with
 * the counts when there was any. Used by the uninits before they close the
 * node. Returns the number of descriptors taken.
 */
int ipcm_drain_queued(int fd);

/*
 * The start of every set-up but the anonymous channel's: refuses with
 * -EBUSY (and already_line, an err line) when already_open; opens path; and
 * checks that /dev/mem opens, handing its descriptor to *mem_fd or, without
 * mem_fd, closing it at once. Returns the node's descriptor, or the failed
 * open's result with nothing left open. The err lines name func.
 */
int ipcm_open_node(const char *func, bool already_open, const char *already_line, const char *path,
                   int *mem_fd);

#endif /* IPCM_PRIVATE_H */
