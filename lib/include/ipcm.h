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
typedef struct MsgData {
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
typedef struct AnonMsg {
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
/* Diagnostic log                                                           */
/* ------------------------------------------------------------------------ */

int ipcm_get_log_level(void);
void ipcm_set_log_level(int level);
uint8_t ipcm_log_is_debug(void);

/* ------------------------------------------------------------------------ */
/* Port core                                                                */
/* ------------------------------------------------------------------------ */

int ipcm_port_common_init(void);
int ipcm_port_common_uninit(void);
int pool_get_param(void);
int rtos_get_param(void);
void *ipcm_get_user_addr(uint32_t paddr);
uint32_t ipcm_pool_tail_16(void);
uint32_t ipcm_pool_tail_12(void);
uint32_t ipcm_pool_tail_8(void);

/* ------------------------------------------------------------------------ */
/* Buffer pool and message descriptor                                       */
/* ------------------------------------------------------------------------ */

int ipcm_get_buff_to_pos(int size);
int ipcm_release_buff_by_pos(int pos);
void *ipcm_get_buff(int size);
int ipcm_release_buff(void *data);
int ipcm_inv_data(void *data, int len);
int ipcm_flush_data(void *data, int len);
int ipcm_data_packed(void *data, int len, MsgData *msg);
void *ipcm_get_msg_data(const MsgData *msg);
void *ipcm_pos_to_addr(uint32_t pos);
int ipcm_common_send_msg(const MsgData *msg);
int ipcm_ctl_4c(uint8_t value);
int ipcm_ctl_4d(uint8_t value);
void *port_get_msg_fn(uint32_t msg_id, const proc_info *info);

/* ------------------------------------------------------------------------ */
/* Anonymous channel                                                        */
/* ------------------------------------------------------------------------ */

#define IPCM_ANON_PORT_MIN 2
#define IPCM_ANON_PORT_MAX 254
#define IPCM_ANON_TIMEOUT_MS 3000

int ipcm_anon_init(void);
int ipcm_anon_uninit(void);
int ipcm_anon_send_msg(const MsgData *msg);
int ipcm_anon_send_param(uint8_t port_id, uint8_t msg_id, uint32_t param);
int ipcm_anon_register_handle(AnonMsgHandler handler, uintptr_t user_data);
void *ipcm_anon_get_user_addr(uint32_t paddr);
void *_msg_anon_proc(void *arg);

/* ------------------------------------------------------------------------ */
/* Message channel                                                          */
/* ------------------------------------------------------------------------ */

int ipcm_msg_init(void);
int ipcm_msg_uninit(void);
int ipcm_msg_write_msg(const MsgData *msg);
int ipcm_msg_read_msg(MsgData *msg);
int ipcm_msg_read_data(uintptr_t *out, uint32_t max);
void *ipcm_msg_get_buff(int size);
int ipcm_msg_release_buff(void *data);
int ipcm_msg_inv_data(void *data, int len);
int ipcm_msg_flush_data(void *data, int len);
void *ipcm_msg_get_msg_data(const MsgData *msg);
int ipcm_msg_data_packed(void *data, int len, MsgData *msg);
int ipcm_msg_ctl_4c(uint8_t value);
int ipcm_msg_ctl_4d(uint8_t value);

/** What the piecewise reader handed out last; filled by ipcm_msg_read_info(). */
typedef struct MsgReadInfo {
	uint8_t port_id;     /**< the descriptor's port_id */
	uint8_t msg_id;      /**< the descriptor's msg_id, 0..127 */
	uint8_t func_type;   /**< 0: the slot held a payload address; 1: the parameter itself */
	uint32_t remain_len; /**< payload bytes still to be handed out by later calls */
} MsgReadInfo;

/**
 * Describes the descriptor that the last successful ipcm_msg_read_data() took
 * its result from, so that a caller can tell a payload piece from a
 * parameter (both may give a result of 4) and knows whether more pieces of
 * the payload follow without a driver read.
 *
 * @param info  filled on success; not written on failure
 * @return 0 on success; -14 (-EFAULT) for a null @p info; -61 (-ENODATA)
 *         when the reader has handed out nothing since ipcm_msg_init()
 */
int ipcm_msg_read_info(MsgReadInfo *info);

/* ------------------------------------------------------------------------ */
/* System channel                                                           */
/* ------------------------------------------------------------------------ */

int ipcm_sys_init(void);
int ipcm_sys_uninit(void);
int _ipcm_msg_sys_send_cmd(uint32_t cmd, MsgData *msg);
int ipcm_msg_sys_get_sysinfo(void);
int ipcm_msg_sys_get_log(void **uart);
int ipcm_msg_sys_reserved0(void);
int ipcm_msg_sys_reserved1(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* IPCM_H */
