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
 * True when the payload [pos, pos + len) lies inside the mapped pool, that
 * is pos_offset + pos + len <= pool_size. Used before a received payload is
 * handed to anyone.
 */
bool ipcm_pool_range_ok(uint32_t pos, uint32_t len);

/*
 * Takes every descriptor queued on a channel's node without waiting, returns
 * the buffer of each buffer message among them and logs one info line with
 * the counts when there was any. Used by the uninits before they close the
 * node. Returns the number of descriptors taken.
 */
int ipcm_drain_queued(int fd);

#endif /* IPCM_PRIVATE_H */
