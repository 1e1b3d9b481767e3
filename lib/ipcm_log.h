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

#endif /* IPCM_LOG_H */
