/* SPDX-License-Identifier: MIT */
/*
 * The diagnostic log's statements: one per line level, each capturing the
 * name of the enclosing function and its own source line.
 *
 * A line reads "<level>[function:line]message" and is one formatted print,
 * to standard output or, while one is set, to the host's sink
 * (ipcm_set_log_sink()). The gate is tested where the statement stands, so a
 * hidden line costs one load and one comparison and formats nothing; a shown
 * line is one call.
 *
 * The statements are the public ones (ipcm/log.hpp); inside the library
 * they read the log's state directly instead of through the exported
 * ipcm_get_log_level() and ipcm_log_printf(), and write the same lines.
 */
#ifndef IPCM_LOG_H
#define IPCM_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ipcm.h"

namespace ipcm::diag
{

/* Process-wide verbosity: 0 silent, 1 err, 2 +warning, 3 +info, 4+ debug. */
extern std::atomic<uint32_t> level;
/*
 * Writes one shown line: to the sink while one is set, else to standard
 * output. Leaves errno as it was. Out of line and cold, so that a statement
 * costs its caller the gate only.
 */
[[gnu::format(printf, 2, 3), gnu::cold, gnu::noinline]] int emit(int line_level, const char *format,
                                                                 ...);

} // namespace ipcm::diag

#define IPCM_LOG_LEVEL() ipcm::diag::level.load(std::memory_order_relaxed)
#define IPCM_LOG_EMIT(line_level, fmt, ...)                                                        \
	ipcm::diag::emit(line_level, fmt __VA_OPT__(, ) __VA_ARGS__)

#include "ipcm/log.hpp"

#endif /* IPCM_LOG_H */
