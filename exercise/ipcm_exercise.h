/* SPDX-License-Identifier: MIT */
/*
 * ipcm exercise routines: loops over the message channel and the pool,
 * timed sends, a receive loop that answers what it receives, and pattern
 * senders with a validating handler on the anonymous channel.
 *
 * None of these routines sets up the port core: the caller runs
 * ipcm_port_common_init() first, ipcm_msg_init() before test_send_msg() and
 * test_recv_msg_loop(), and anon_test_init() before the anonymous senders.
 */
#ifndef IPCM_EXERCISE_H
#define IPCM_EXERCISE_H

#include <stdint.h>

#include "ipcm.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * User data that anon_test_init() registers with _anon_msg_process();
 * the handler refuses every call that carries another value ("IPMA").
 */
#define IPCM_EXERCISE_REG_MAGIC 0x49504d41u

/* Every payload byte of a buffer message is its msg_id plus this addend. */
#define IPCM_EXERCISE_FILL_ADDEND 0x20u

/* The param of a parameter message is this base plus its port_id and msg_id. */
#define IPCM_EXERCISE_PATTERN_BASE 0x5a000000u

/* The param of a parameter-form reply of test_send_msg() is this base plus count. */
#define IPCM_EXERCISE_REPLY_BASE 0x52000000u

/* Length of the payload of a buffer-form reply of test_send_msg(). */
#define IPCM_EXERCISE_REPLY_LEN 48

/* Number of answers after which test_recv_msg_loop() returns. */
#define IPCM_EXERCISE_RECV_ANSWERS 20

/* Largest piece that test_recv_msg_loop() reads in payload mode. */
#define IPCM_EXERCISE_RECV_PIECE 128

/* Payload sizes swept by test_msg_get_buff_loop() and anon_test_send_msg(). */
IPCM_API extern const int32_t test_size_table[15];
IPCM_API extern const int32_t test_size_count;

/* ---- Message-channel and pool exercises ---- */

/* Opens and closes the message channel 100 times; the last uninit's result. */
IPCM_API int test_msg_init_loop(void);
/* Takes and at once returns 100 buffers; the last release's result. */
IPCM_API int test_msg_get_buff_loop(void);
/* Holds eight buffers of rising size at once, 100 times; always 0. */
IPCM_API int test_get_buff(void);
/* test_msg_get_buff_loop(), then test_get_buff(). */
IPCM_API void ipcm_test_common(void);
/*
 * Sends one reply to port 1 on the message channel: a 48-byte buffer message
 * for msg_type 0, a parameter message otherwise; logs how long it took.
 */
IPCM_API int test_send_msg(uint8_t msg_id, uint8_t msg_type, int32_t count);
/*
 * Waits on fd and answers every message read until 20 have been answered:
 * read_mode 0 reads payload pieces, any other value whole descriptors.
 */
IPCM_API int test_recv_msg_loop(int fd, uint8_t read_mode);
/* Monotonic time in microseconds. */
IPCM_API uint64_t get_timestamp(void);

/* ---- Anonymous-channel exercises ---- */

/* Opens the anonymous channel with _anon_msg_process() as its handler. */
IPCM_API int anon_test_init(void);
/* Closes the anonymous channel. */
IPCM_API int anon_test_uninit(void);
/*
 * The validating handler: 0 for a message that follows its pattern (or that
 * the hook took over), -1 for a call or a message that fails a test, else the
 * hook's result.
 */
IPCM_API int _anon_msg_process(uintptr_t user_data, const AnonMsg *msg);
/* Installs the hook that _anon_msg_process() calls first; -1 for NULL. */
IPCM_API int anon_test_register_handle_hook(AnonMsgHandler hook, uintptr_t user_data);
/* Sends 100 buffer messages to port 2; the last send's result. */
IPCM_API int anon_test_send_msg(void);
/* Sends 255 parameter messages over a sweep of ports and msg_ids. */
IPCM_API int anon_test_send_param(void);

#ifdef __cplusplus
}
#endif

#endif /* IPCM_EXERCISE_H */
