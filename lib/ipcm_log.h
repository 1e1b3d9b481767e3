/* SPDX-License-Identifier: MIT */
/*
 * The diagnostic log's statements: one per line level, each capturing the
 * name of the enclosing function and its own source line.
 *
 * A line reads "<level>[function:line]message" and is one formatted print,
 * to standard output or, while one is set, to the host's sink
 * (ipcm_set_log_sink()). The gate is tested where the statement stands, so a
 * hidden line costs one load and one comparison and formats nothing; a shown
 * line with no sink set costs one more atomic load.
 *
 * Inside the library the statements read the log's state directly. The
 * project's tools, exercise routines and tests go through the exported
 * ipcm_get_log_level() and ipcm_log_printf(), which write the same lines.
 */
#ifndef IPCM_LOG_H
#define IPCM_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ipcm.h"

#if defined(IPCM_BUILDING_LIB)

namespace ipcm::diag
{

/* Process-wide verbosity: 0 silent, 1 err, 2 +warning, 3 +info, 4+ debug. */
extern std::atomic<uint32_t> level;
/* True while a sink is set; lines then go to it instead of standard output. */
extern std::atomic<bool> sink_set;
/* Formats one line and hands it to the sink (to standard output if none). */
[[gnu::format(printf, 2, 3)]] int to_sink(int line_level, const char *format, ...);

} // namespace ipcm::diag

#define IPCM_LOG_LEVEL() ipcm::diag::level.load(std::memory_order_relaxed)
#define IPCM_LOG_EMIT(line_level, fmt, ...)                                                        \
	(ipcm::diag::sink_set.load(std::memory_order_acquire)                                      \
	     ? ipcm::diag::to_sink(line_level, fmt __VA_OPT__(, ) __VA_ARGS__)                     \
	     : std::printf(fmt __VA_OPT__(, ) __VA_ARGS__))

#else

#define IPCM_LOG_LEVEL() static_cast<uint32_t>(ipcm_get_log_level())
#define IPCM_LOG_EMIT(line_level, fmt, ...)                                                        \
	ipcm_log_printf(line_level, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif

/* A line leaves errno as it was: a failure's caller still reads its own. */
#define IPCM_LOG_AT(line_level, prefix, fmt, ...)                                                  \
	do {                                                                                       \
		if (IPCM_LOG_LEVEL() >= static_cast<uint32_t>(line_level)) {                       \
			const int ipcm_log_errno = errno;                                          \
			IPCM_LOG_EMIT(line_level, prefix "[%s:%d]" fmt, __func__,                  \
			              __LINE__ __VA_OPT__(, ) __VA_ARGS__);                        \
			errno = ipcm_log_errno;                                                    \
		}                                                                                  \
	} while (0)

#define ipcm_err(fmt, ...) IPCM_LOG_AT(IPCM_LOG_ERR, "<err>", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ipcm_warn(fmt, ...)                                                                        \
	IPCM_LOG_AT(IPCM_LOG_WARNING, "<warning>", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ipcm_info(fmt, ...) IPCM_LOG_AT(IPCM_LOG_INFO, "<info>", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ipcm_debug(fmt, ...) IPCM_LOG_AT(IPCM_LOG_DEBUG, "<debug>", fmt __VA_OPT__(, ) __VA_ARGS__)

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
