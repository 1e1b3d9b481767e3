/* SPDX-License-Identifier: MIT */
/**
 * @file ipcm_exercise.h
 * @brief ipcm exercise routines, the interface of libipcm_exercise.
 *
 * Loops over the message channel and the pool, timed sends, a receive loop
 * that answers what it receives, and pattern senders with a validating
 * handler on the anonymous channel. They report what goes wrong through the
 * diagnostic log (see ipcm.h), in lines that carry "UT IPCM", "IPCM UT" or
 * "======".
 *
 * None of these routines sets up the port core: the caller runs
 * ipcm_port_common_init() first, ipcm_msg_init() before test_send_msg() and
 * test_recv_msg_loop(), and anon_test_init() before the anonymous senders.
 * All run on the caller's thread but _anon_msg_process(), which runs on the
 * receive thread.
 */
#ifndef IPCM_EXERCISE_H
#define IPCM_EXERCISE_H

#include <stdint.h>

#include "ipcm.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup exercise Exercise routines
 * @brief Routines that drive the channels and the pool in loops.
 * @{
 */

/**
 * User data that anon_test_init() registers with _anon_msg_process(); the
 * handler refuses every call that carries another value ("IPMA").
 */
#define IPCM_EXERCISE_REG_MAGIC 0x49504d41u

/** Every payload byte of a buffer message is its msg_id plus this addend. */
#define IPCM_EXERCISE_FILL_ADDEND 0x20u

/** The param of a parameter message is this base plus its port_id and msg_id. */
#define IPCM_EXERCISE_PATTERN_BASE 0x5a000000u

/** The param of a parameter-form reply of test_send_msg() is this base plus count. */
#define IPCM_EXERCISE_REPLY_BASE 0x52000000u

/** Length of the payload of a buffer-form reply of test_send_msg(). */
#define IPCM_EXERCISE_REPLY_LEN 48

/** Port of every reply of test_send_msg(). */
#define IPCM_EXERCISE_REPLY_PORT 1

/** Payload byte of a buffer-form reply that holds the low byte of its count. */
#define IPCM_EXERCISE_REPLY_COUNT_BYTE 8

/** The param of the parameter-form reply for count. */
static inline uint32_t ipcm_exercise_reply_param(int32_t count)
{
	return (uint32_t)count + IPCM_EXERCISE_REPLY_BASE;
}

/**
 * The msg_id test_recv_msg_loop() gives test_send_msg() for its answer n:
 * n in read mode 0 (payload pieces), n + 64 otherwise, modulo 256 (the
 * reply carries its low seven bits).
 */
static inline uint8_t ipcm_exercise_answer_msg_id(uint32_t n, uint8_t read_mode)
{
	return (uint8_t)((read_mode == 0 ? n : n + 64) % 256);
}

/** Number of answers after which test_recv_msg_loop() returns. */
#define IPCM_EXERCISE_RECV_ANSWERS 20

/** Largest piece that test_recv_msg_loop() reads in payload mode. */
#define IPCM_EXERCISE_RECV_PIECE 128

/** Payload sizes swept by test_msg_get_buff_loop() and anon_test_send_msg(). */
IPCM_API extern const int32_t test_size_table[15];
/** Number of entries of test_size_table, 15. */
IPCM_API extern const int32_t test_size_count;

/**
 * @brief Opens and closes the message channel 100 times.
 * @return The last ipcm_msg_uninit()'s result (0).
 * @par Logs
 * err "UT IPCM ipcm_msg_init fail:%d.\n" for each failed open.
 */
IPCM_API int test_msg_init_loop(void);
/**
 * @brief Takes and at once returns 100 buffers, the size sweeping
 * test_size_table.
 * @return The last release's result: 0, or -EINVAL when no buffer came.
 * @par Logs
 * err "UT IPCM ipcm_msg_release_buff fail:%d\n" for each failed release.
 */
IPCM_API int test_msg_get_buff_loop(void);
/**
 * @brief Holds eight buffers of rising size (16..1536 bytes) at once, 100
 * times, then returns them.
 * @return 0, always.
 * @par Logs
 * info "size(%d) addr(0x%p)\n" for each buffer taken.
 */
IPCM_API int test_get_buff(void);
/**
 * @brief Runs test_msg_get_buff_loop(), then test_get_buff().
 * @par Logs
 * err "IPCM UT test_msg_get_buff_loop fail:%d\n" or "IPCM UT test_get_buff
 * fail:%d\n" for a routine that failed.
 */
IPCM_API void ipcm_test_common(void);
/**
 * @brief Sends one reply to port 1 on the message channel and logs how long
 * the send took.
 *
 * @param msg_id   Message identifier; the low 7 bits are sent.
 * @param msg_type 0: a buffer message with a 48-byte payload (the start time,
 *                 then the low byte of @p count); any other value: a
 *                 parameter message of IPCM_EXERCISE_REPLY_BASE + @p count.
 * @param count    The reply's count.
 * @return 0, always; the buffer of a sent reply belongs to the receiver.
 * @par Logs
 * info "msg send msgid(%d) msg_type(%d) count(%d) t1(%llu) t2(%llu)
 * diff(%llu)\n".
 */
IPCM_API int test_send_msg(uint8_t msg_id, uint8_t msg_type, int32_t count);
/**
 * @brief Waits on the message channel and answers every message read with
 * test_send_msg(), until 20 have been answered.
 *
 * @param fd        The descriptor that ipcm_msg_init() returned.
 * @param read_mode 0: payload pieces of at most 128 bytes with
 *                  ipcm_msg_read_data(), answered by buffer messages; any
 *                  other value: whole descriptors with ipcm_msg_read_msg(),
 *                  answered by parameter messages (the buffers of buffer
 *                  messages read so are not returned).
 * @return 0, on every way out; a failed wait or payload read ends the loop.
 * @par Logs
 * Plain lines of its own on standard output ("SELECT timeout", "Recv msg:"
 * and the descriptor's fields), and test_send_msg()'s lines.
 */
IPCM_API int test_recv_msg_loop(int fd, uint8_t read_mode);
/**
 * @brief The time source of test_send_msg().
 * @return Monotonic time in microseconds.
 */
IPCM_API uint64_t get_timestamp(void);

/**
 * @brief Opens the anonymous channel with _anon_msg_process() as its handler.
 * @return 0; the failing result of ipcm_anon_init() or
 *         ipcm_anon_register_handle(), the channel then closed.
 * @par Logs
 * err "======anon test ipcm_anon_init fail:%d.\n" or "======anon test
 * ipcm_anon_register_handle fail:%d.\n".
 */
IPCM_API int anon_test_init(void);
/**
 * @brief Closes the anonymous channel.
 * @return ipcm_anon_uninit()'s result (0).
 */
IPCM_API int anon_test_uninit(void);
/**
 * @brief The validating handler: tests every message against the senders'
 * patterns, reading the payload in place.
 *
 * @param user_data Must be IPCM_EXERCISE_REG_MAGIC.
 * @param msg       The message, valid during the call.
 * @return 0 for a message that follows its pattern, or that the hook took
 *         over (hook result 1); -1 for a call or a message that fails a
 *         test; otherwise the hook's result.
 * @par Thread
 * The receive thread.
 * @par Logs
 * info "anon recv port_id(%u) msg_id(%u) data_type(%u) data(%lx) len(%u)\n";
 * err one line per bad payload byte, a bad parameter, a wrong user data or a
 * NULL message.
 */
IPCM_API int _anon_msg_process(uintptr_t user_data, const AnonMsg *msg);
/**
 * @brief Installs the hook that _anon_msg_process() calls before it
 * validates a message; it can be replaced, never removed.
 *
 * @param hook      Called with @p user_data and the message; a result of 1
 *                  takes the message over.
 * @param user_data Handed to @p hook.
 * @retval 0  Installed.
 * @retval -1 @p hook is NULL; the earlier hook stays.
 * @par Logs
 * err "register hook fail, hook is null.\n".
 */
IPCM_API int anon_test_register_handle_hook(AnonMsgHandler hook, uintptr_t user_data);
/**
 * @brief Sends 100 buffer messages to port 2, 20 ms apart, each payload
 * filled with its msg_id + IPCM_EXERCISE_FILL_ADDEND.
 * @return The last send's result; 0 when none was made.
 * @par Logs
 * err "ipcm get buf fail.\n" or the failed send.
 */
IPCM_API int anon_test_send_msg(void);
/**
 * @brief Sends 255 parameter messages, 20 ms apart, over ports 2, 17, ..., 242
 * and msg_ids 0, 9, ..., 126, each param IPCM_EXERCISE_PATTERN_BASE + port +
 * msg_id; then waits 1 s.
 * @return The last send's result.
 * @par Logs
 * err "======anon send param fail, i(%d) j(%d) except(0) ret(%d).\n".
 */
IPCM_API int anon_test_send_param(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* IPCM_EXERCISE_H */
