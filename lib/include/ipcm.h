/* SPDX-License-Identifier: MIT */
/*
 * ipcm - user-space client of the inter-processor message facility.
 *
 * One public header for the whole library: the port core (diagnostic log,
 * memory windows, pool buffers, descriptor packing), the anonymous channel,
 * the message channel and the system channel. The header is valid C and C++;
 * every operation has C linkage.
 *
 * Results follow one rule: a non-negative value (a descriptor, a position,
 * a byte count or 0) means success, a negative value means failure. Operations
 * that yield an address yield NULL on failure.
 */
#ifndef IPCM_H
#define IPCM_H

#include <stddef.h>
#include <stdint.h>

#include "ipcm_version.h"

/*
 * IPCM_API marks the library's interface: the library is built with hidden
 * visibility, and only what carries this mark is exported.
 */
#if defined(__GNUC__) || defined(__clang__)
#define IPCM_API __attribute__((visibility("default")))
#else
#define IPCM_API
#endif

/*
 * The records use bit-fields of 8-bit types and an anonymous member, as the
 * driver's layout wants them; __extension__ keeps -Wpedantic quiet about
 * both in C and C++.
 */
#if defined(__GNUC__) || defined(__clang__)
#define IPCM_EXTENSION __extension__
#else
#define IPCM_EXTENSION
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Shared records                                                           */
/* ------------------------------------------------------------------------ */

/*
 * The 8-byte message descriptor, exchanged with the driver as it lies in
 * memory (little-endian).
 *
 *   byte 0      port_id
 *   byte 1      bits 0-6 msg_id, bit 7 func_type (0 buffer, 1 parameter)
 *   bytes 2-3   reserved
 *   bytes 4-7   param, or pos (bits 0-19) and len (bits 20-31)
 */
IPCM_EXTENSION typedef struct MsgData {
	uint8_t port_id;
	uint8_t msg_id : 7;
	uint8_t func_type : 1;
	uint8_t reserved[2];
	union {
		uint32_t param;
		struct {
			uint32_t pos : 20;
			uint32_t len : 12;
		};
	};
} MsgData;

/* Largest payload length and pool position a descriptor can carry. */
#define IPCM_MSG_LEN_MAX 0xfffu
#define IPCM_MSG_POS_MAX 0xfffffu

/* Argument of the flush and invalidate requests. */
typedef struct CacheRange {
	uint32_t pos;
	uint32_t len;
} CacheRange;

/* One entry of a port's message handler table. */
typedef struct proc_entry {
	uint32_t msg_id;
	int (*handler)(void *arg);
	uint32_t reserved;
} proc_entry;

/* A port's message handler table, searched by port_get_msg_fn(). */
typedef struct proc_info {
	uint32_t port_id;
	uint32_t entry_count;
	const proc_entry *entries;
} proc_info;

/* What the anonymous channel's handler receives for one message. */
IPCM_EXTENSION typedef struct AnonMsg {
	uint8_t port_id;
	uint8_t msg_id : 7;
	uint8_t data_type : 1;
	uintptr_t data; /* payload address, or the parameter itself */
	uint32_t len;   /* payload length, or 4 for a parameter message */
} AnonMsg;

/*
 * Handler of the anonymous channel. Runs on the receive thread; the record
 * and the payload it points to are valid only during the call.
 */
typedef int (*AnonMsgHandler)(uintptr_t user_data, const AnonMsg *msg);

#if defined(__cplusplus)
static_assert(sizeof(MsgData) == 8, "MsgData is 8 bytes");
static_assert(offsetof(MsgData, reserved) == 2, "reserved bytes 2-3");
static_assert(offsetof(MsgData, param) == 4, "param in bytes 4-7");
static_assert(sizeof(CacheRange) == 8, "CacheRange is 8 bytes");
#else
_Static_assert(sizeof(MsgData) == 8, "MsgData is 8 bytes");
_Static_assert(offsetof(MsgData, reserved) == 2, "reserved bytes 2-3");
_Static_assert(offsetof(MsgData, param) == 4, "param in bytes 4-7");
_Static_assert(sizeof(CacheRange) == 8, "CacheRange is 8 bytes");
#endif

/* ------------------------------------------------------------------------ */
/* Version                                                                  */
/* ------------------------------------------------------------------------ */

IPCM_API const char *ipcm_version(void);

/* ------------------------------------------------------------------------ */
/* Diagnostic log                                                           */
/* ------------------------------------------------------------------------ */

/* Line levels; a line of level L is written while the log level is L or more. */
#define IPCM_LOG_ERR 1
#define IPCM_LOG_WARNING 2
#define IPCM_LOG_INFO 3
#define IPCM_LOG_DEBUG 4

IPCM_API int ipcm_get_log_level(void);
IPCM_API void ipcm_set_log_level(int level);
IPCM_API uint8_t ipcm_log_is_debug(void);

typedef void (*ipcm_log_sink_fn)(void *context, int level, const char *line, size_t len);

IPCM_API int ipcm_set_log_sink(ipcm_log_sink_fn sink, void *context);
#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 2, 3)))
#endif
IPCM_API int
ipcm_log_printf(int level, const char *format, ...);

/* ------------------------------------------------------------------------ */
/* Port core                                                                */
/* ------------------------------------------------------------------------ */

IPCM_API int ipcm_port_common_init(void);
IPCM_API int ipcm_port_common_uninit(void);
IPCM_API int pool_get_param(void);
IPCM_API int rtos_get_param(void);
IPCM_API void *ipcm_get_user_addr(uint32_t paddr);
IPCM_API uint32_t ipcm_pool_tail_16(void);
IPCM_API uint32_t ipcm_pool_tail_12(void);
IPCM_API uint32_t ipcm_pool_tail_8(void);

/* ------------------------------------------------------------------------ */
/* Buffer pool and message descriptor                                       */
/* ------------------------------------------------------------------------ */

IPCM_API int ipcm_get_buff_to_pos(int size);
IPCM_API int ipcm_release_buff_by_pos(int pos);
IPCM_API void *ipcm_get_buff(int size);
IPCM_API int ipcm_release_buff(void *data);
IPCM_API int ipcm_inv_data(void *data, int len);
IPCM_API int ipcm_flush_data(void *data, int len);
IPCM_API int ipcm_data_packed(void *data, int len, MsgData *msg);
IPCM_API void *ipcm_get_msg_data(const MsgData *msg);
IPCM_API void *ipcm_pos_to_addr(uint32_t pos);
IPCM_API int ipcm_common_send_msg(const MsgData *msg);
IPCM_API int ipcm_ctl_4c(uint8_t value);
IPCM_API int ipcm_ctl_4d(uint8_t value);
IPCM_API void *port_get_msg_fn(uint32_t msg_id, const proc_info *info);

/* ------------------------------------------------------------------------ */
/* Anonymous channel                                                        */
/* ------------------------------------------------------------------------ */

#define IPCM_ANON_PORT_MIN 2
#define IPCM_ANON_PORT_MAX 254
#define IPCM_ANON_TIMEOUT_MS 3000

IPCM_API int ipcm_anon_init(void);
IPCM_API int ipcm_anon_uninit(void);
IPCM_API int ipcm_anon_send_msg(const MsgData *msg);
IPCM_API int ipcm_anon_send_param(uint8_t port_id, uint8_t msg_id, uint32_t param);
IPCM_API int ipcm_anon_register_handle(AnonMsgHandler handler, uintptr_t user_data);
IPCM_API void *ipcm_anon_get_user_addr(uint32_t paddr);
IPCM_API void *_msg_anon_proc(void *arg);

/* ------------------------------------------------------------------------ */
/* Message channel                                                          */
/* ------------------------------------------------------------------------ */

IPCM_API int ipcm_msg_init(void);
IPCM_API int ipcm_msg_uninit(void);
IPCM_API int ipcm_msg_write_msg(const MsgData *msg);
IPCM_API int ipcm_msg_read_msg(MsgData *msg);
IPCM_API int ipcm_msg_read_data(uintptr_t *out, uint32_t max);
IPCM_API void *ipcm_msg_get_buff(int size);
IPCM_API int ipcm_msg_release_buff(void *data);
IPCM_API int ipcm_msg_inv_data(void *data, int len);
IPCM_API int ipcm_msg_flush_data(void *data, int len);
IPCM_API void *ipcm_msg_get_msg_data(const MsgData *msg);
IPCM_API int ipcm_msg_data_packed(void *data, int len, MsgData *msg);
IPCM_API int ipcm_msg_ctl_4c(uint8_t value);
IPCM_API int ipcm_msg_ctl_4d(uint8_t value);

/* ------------------------------------------------------------------------ */
/* System channel                                                           */
/* ------------------------------------------------------------------------ */

IPCM_API int ipcm_sys_init(void);
IPCM_API int ipcm_sys_uninit(void);
IPCM_API int _ipcm_msg_sys_send_cmd(uint32_t cmd, MsgData *msg);
IPCM_API int ipcm_msg_sys_get_sysinfo(void);
IPCM_API int ipcm_msg_sys_get_log(void **uart);
IPCM_API int ipcm_msg_sys_reserved0(void);
IPCM_API int ipcm_msg_sys_reserved1(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* IPCM_H */
