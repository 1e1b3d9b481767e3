/* SPDX-License-Identifier: MIT */
/*
 * The diagnostic log: one process-wide level and four gated line levels.
 *
 * A line reads "<level>[function:line]message". The gate is tested where the
 * statement stands, so a hidden line costs one load and one comparison and
 * formats nothing.
 */
#ifndef IPCM_LOG_H
#define IPCM_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ipcm.h"

/* Process-wide verbosity: 0 silent, 1 err, 2 +warning, 3 +info, 4+ debug. */
extern std::atomic<uint32_t> log_level;

#define IPCM_LOG_AT(gate, prefix, fmt, ...)                                                        \
	do {                                                                                       \
		if (log_level.load(std::memory_order_relaxed) > (gate))                            \
			std::printf(prefix "[%s:%d]" fmt, __func__,                                \
			            __LINE__ __VA_OPT__(, ) __VA_ARGS__);                          \
	} while (0)

#define ipcm_err(fmt, ...) IPCM_LOG_AT(0u, "<err>", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ipcm_warn(fmt, ...) IPCM_LOG_AT(1u, "<warning>", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ipcm_info(fmt, ...) IPCM_LOG_AT(2u, "<info>", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ipcm_debug(fmt, ...) IPCM_LOG_AT(3u, "<debug>", fmt __VA_OPT__(, ) __VA_ARGS__)

/*
 * Bytes 0-3 of a descriptor as one little-endian number, as the send-failure
 * lines print them: port_id in the low byte, then the msg_id/func_type byte,
 * then the two reserved bytes.
 */
inline unsigned long ipcm_log_msg_head(const MsgData &msg)
{
	uint8_t b[4];
	std::memcpy(b, &msg, sizeof(b));
	return static_cast<unsigned long>(b[0]) | static_cast<unsigned long>(b[1]) << 8 |
	       static_cast<unsigned long>(b[2]) << 16 | static_cast<unsigned long>(b[3]) << 24;
}

#endif /* IPCM_LOG_H */
