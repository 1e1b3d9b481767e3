/* SPDX-License-Identifier: MIT */
/*
 * Library-internal declarations shared between the port core and the
 * channels. Not installed.
 */
#ifndef IPCM_PRIVATE_H
#define IPCM_PRIVATE_H

#include <cstdint>

#include "ipcm.h"

/* Descriptor value that no open descriptor can have. */
constexpr int IPCM_FD_NONE = -1;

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

#endif /* IPCM_PRIVATE_H */
