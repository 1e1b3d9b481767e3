/* SPDX-License-Identifier: MIT */
/*
 * Small helpers shared by the exercise sources. Not installed.
 */
#ifndef IPCM_EXERCISE_UTIL_H
#define IPCM_EXERCISE_UTIL_H

#include <cerrno>
#include <cstdint>
#include <ctime>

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

} // namespace ipcm_exercise

#endif /* IPCM_EXERCISE_UTIL_H */
