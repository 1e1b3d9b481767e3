/* SPDX-License-Identifier: MIT */
/*
 * Small helpers shared by the exercise sources. Not installed.
 */
#ifndef IPCM_EXERCISE_UTIL_H
#define IPCM_EXERCISE_UTIL_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ipcm.h"

namespace ipcm_exercise
{

/* Sleeps for us microseconds, resuming after a signal the host handles. */
inline void sleep_us(uint32_t us)
{
	struct timespec left;
	left.tv_sec = static_cast<time_t>(us / 1000000u);
	left.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

/*
 * Bytes 0-3 of a descriptor as one little-endian number: port_id in the low
 * byte, then the msg_id/func_type byte, then the two reserved bytes.
 */
inline unsigned long msg_head_word(const MsgData &msg)
{
	uint8_t b[4];
	std::memcpy(b, &msg, sizeof(b));
	return static_cast<unsigned long>(b[0]) | static_cast<unsigned long>(b[1]) << 8 |
	       static_cast<unsigned long>(b[2]) << 16 | static_cast<unsigned long>(b[3]) << 24;
}

} // namespace ipcm_exercise

#endif /* IPCM_EXERCISE_UTIL_H */
