// SPDX-License-Identifier: MIT
/**
 * @file ipcm/log.hpp
 * @brief Logging statements for programs on the library: their lines go
 * through the library's diagnostic log, in its format, gated by its level.
 *
 * ipcm_err(), ipcm_warn(), ipcm_info() and ipcm_debug() each take a printf
 * format and its arguments and write one line "<level>[function:line]message"
 * with ipcm_log_printf(): to standard output, or to the sink set with
 * ipcm_set_log_sink(). The gate is tested where the statement stands: behind
 * a closed gate the arguments are not evaluated. The message carries its own
 * newline.
 *
 * Not included by ipcm.hpp: the statements are macros, and a program takes
 * them only when it asks for them.
 */
#ifndef IPCM_LOG_HPP
#define IPCM_LOG_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "ipcm/log.hpp needs C++20: compile with -std=c++20 (CMake: link ipcm::cxx)"
#endif

#include <cstdint>

#include "ipcm.h"

/// @cond INTERNAL
// The library's own sources define these first, to read the log's state
// directly.
#ifndef IPCM_LOG_LEVEL
#define IPCM_LOG_LEVEL() static_cast<uint32_t>(ipcm_get_log_level())
#define IPCM_LOG_EMIT(line_level, fmt, ...)                                                        \
	ipcm_log_printf(line_level, fmt __VA_OPT__(, ) __VA_ARGS__)
#endif

// A line leaves errno as it was (IPCM_LOG_EMIT sees to it): a failure's
// caller still reads its own.
#define IPCM_LOG_AT(line_level, prefix, fmt, ...)                                                  \
	do {                                                                                       \
		if (IPCM_LOG_LEVEL() >= static_cast<uint32_t>(line_level))                         \
			IPCM_LOG_EMIT(line_level, prefix "[%s:%d]" fmt, __func__,                  \
			              __LINE__ __VA_OPT__(, ) __VA_ARGS__);                        \
	} while (0)
/// @endcond

/// An err line (shown from log level 1).
#define ipcm_err(fmt, ...) IPCM_LOG_AT(IPCM_LOG_ERR, "<err>", fmt __VA_OPT__(, ) __VA_ARGS__)
/// A warning line (shown from log level 2).
#define ipcm_warn(fmt, ...)                                                                        \
	IPCM_LOG_AT(IPCM_LOG_WARNING, "<warning>", fmt __VA_OPT__(, ) __VA_ARGS__)
/// An info line (shown from log level 3).
#define ipcm_info(fmt, ...) IPCM_LOG_AT(IPCM_LOG_INFO, "<info>", fmt __VA_OPT__(, ) __VA_ARGS__)
/// A debug line (shown from log level 4).
#define ipcm_debug(fmt, ...) IPCM_LOG_AT(IPCM_LOG_DEBUG, "<debug>", fmt __VA_OPT__(, ) __VA_ARGS__)

#endif // IPCM_LOG_HPP
