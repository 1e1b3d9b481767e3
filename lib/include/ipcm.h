/* SPDX-License-Identifier: MIT */
/**
 * @file ipcm.h
 * @brief ipcm - user-space client of the inter-processor message facility.
 *
 * One public header for the whole library: the port core (diagnostic log,
 * memory windows, pool buffers, descriptor packing), the anonymous channel,
 * the message channel and the system channel. The header is valid C (C11 or
 * later) and C++; every operation has C linkage.
 *
 * @par Results
 * A non-negative value (a descriptor, a position, a byte count or 0) means
 * success, a negative value failure; operations that yield an address yield
 * NULL on failure. -1 is a failed system call: an open of a node, a driver
 * request, a descriptor read or write, or the window's mapping, passed up
 * unchanged with errno as that call left it. What the library refuses by
 * itself is a negated errno code other than -1: -EINVAL (an argument out of
 * range), -EFAULT (a NULL pointer, an address outside the window), -EBADF
 * (not open), -EBUSY (open already), -EACCES (called from the wrong thread),
 * -EIO (a short descriptor), -ENODATA, -EDEADLK. Two results keep -1 for a
 * refusal of the library's own, as the interface has always given them:
 * ipcm_common_send_msg() with a NULL descriptor, and ipcm_port_common_init()
 * when it refuses the driver's layout (the pool outside the window, pool
 * position 0 outside the pool). Whatever the
 * value, ipcm_last_failure() tells which call failed: every operation that
 * fails records it for the calling thread before it returns.
 *
 * @par Buffer ownership
 * A pool buffer is held from the request that hands it out until one release
 * by its position. After a successful send the buffer belongs to the
 * receiving side, and the sender never returns it; after a refused send it is
 * still the caller's. The anonymous receive thread returns the buffer of each
 * message it reads, right after the handler; ipcm_msg_read_data() keeps each
 * buffer until the next buffer message or ipcm_msg_uninit();
 * ipcm_msg_read_msg() leaves returning the buffer to its caller.
 *
 * @par Threads
 * The caller's threads, and the one receive thread that ipcm_anon_init()
 * starts; handlers run on the receive thread, one message at a time. Each
 * operation says which thread may call it.
 *
 * @par Log
 * Every operation reports its failures where they happen through the
 * diagnostic log: one line "<err>", "<warning>", "<info>" or "<debug>", then
 * "[function:line]", then the message, on standard output or at the sink set
 * with ipcm_set_log_sink(). The environment variable IPCM_LOG, read once when
 * the library is loaded, sets the level and the destination without a
 * rebuild: "LEVEL[:stderr|:syslog|:off]" (LEVEL 0..4; either part may be left
 * out); a host's sink still takes the lines while it is set.
 */
#ifndef IPCM_H
#define IPCM_H

#include <stddef.h>
#include <stdint.h>

#include "ipcm_version.h"

/**
 * @brief Marks the library's interface.
 *
 * The library is built with hidden visibility; only what carries this mark
 * is exported.
 */
#if defined(__GNUC__) || defined(__clang__)
#define IPCM_API __attribute__((visibility("default")))
#else
#define IPCM_API
#endif

/**
 * @brief Lets a record use bit-fields of 8-bit types and an anonymous member.
 *
 * The driver's layout wants both; __extension__ keeps -Wpedantic quiet about
 * them in C and C++.
 */
#if defined(__GNUC__) || defined(__clang__)
#define IPCM_EXTENSION __extension__
#else
#define IPCM_EXTENSION
#endif

/** @brief Checks the arguments of a printf-like operation at compile time. */
#if defined(__GNUC__) || defined(__clang__)
#define IPCM_PRINTF(format_arg, first_arg) __attribute__((format(printf, format_arg, first_arg)))
#else
#define IPCM_PRINTF(format_arg, first_arg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Shared records                                                           */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup records Shared records
 * @brief The descriptor and the records that the operations exchange.
 * @{
 */

/**
 * @brief The 8-byte message descriptor, exchanged with the driver as it lies
 * in memory (little-endian).
 *
 * | Bytes | Bits | Field |
 * |---|---|---|
 * | 0 | 0-7 | @c port_id |
 * | 1 | 0-6 | @c msg_id |
 * | 1 | 7 | @c func_type: 0 buffer message, 1 parameter message |
 * | 2-3 | all | @c reserved, decided on by nothing |
 * | 4-7 | all | @c param (parameter message) |
 * | 4-7 | 0-19 and 20-31 of the word | @c pos and @c len (buffer message) |
 */
IPCM_EXTENSION typedef struct MsgData {
	uint8_t port_id;       /**< Port number. */
	uint8_t msg_id : 7;    /**< Message identifier, 0..127. */
	uint8_t func_type : 1; /**< 0 buffer message, 1 parameter message. */
	uint8_t reserved[2];   /**< Not written by any operation. */
	union {
		uint32_t param; /**< Parameter message: the value itself. */
		struct {
			uint32_t pos : 20; /**< Buffer message: pool position of the payload. */
			uint32_t len : 12; /**< Buffer message: payload length in bytes. */
		};
	};
} MsgData;

/**
 * @brief A parameter message: the one packing of a parameter descriptor,
 * which the library's sends and ipcm.hpp share.
 *
 * @param port_id The destination port.
 * @param msg_id  The message identifier; its low 7 bits are kept.
 * @param param   The value, in bytes 4-7.
 * @return The descriptor, @c func_type 1 and bytes 2-3 zero.
 */
static inline MsgData ipcm_param_msg(uint8_t port_id, uint8_t msg_id, uint32_t param)
{
	MsgData m;
	m.port_id = port_id;
	m.msg_id = msg_id & 0x7fu;
	m.func_type = 1;
	m.reserved[0] = 0;
	m.reserved[1] = 0;
	m.param = param;
	return m;
}

/** Largest payload length a descriptor can carry. */
#define IPCM_MSG_LEN_MAX 0xfffu
/** Largest pool position a descriptor can carry. */
#define IPCM_MSG_POS_MAX 0xfffffu

/** @brief Argument of the flush and invalidate requests. */
typedef struct CacheRange {
	uint32_t pos; /**< Pool position of the first byte. */
	uint32_t len; /**< Length in bytes. */
} CacheRange;

/** @brief One entry of a port's message handler table. */
typedef struct proc_entry {
	uint32_t msg_id;           /**< The message identifier it serves. */
	int (*handler)(void *arg); /**< Returned by port_get_msg_fn(), never called by it. */
	uint32_t reserved;         /**< Not read. */
} proc_entry;

/** @brief A port's message handler table, searched by port_get_msg_fn(). */
typedef struct proc_info {
	uint32_t port_id;          /**< The port the table serves. */
	uint32_t entry_count;      /**< Number of entries. */
	const proc_entry *entries; /**< The first of @c entry_count entries. */
} proc_info;

/**
 * @brief What the anonymous channel's handler receives for one message.
 *
 * The record lies in the receive thread's stack frame and, like the payload
 * that @c data points to, is valid only during the handler call.
 */
IPCM_EXTENSION typedef struct AnonMsg {
	uint8_t port_id;       /**< The descriptor's port, 2..254. */
	uint8_t msg_id : 7;    /**< The descriptor's message identifier. */
	uint8_t data_type : 1; /**< 0 buffer message, 1 parameter message. */
	uintptr_t data;        /**< Payload address in the pool, or the parameter itself. */
	uint32_t len;          /**< Payload length, or 4 for a parameter message. */
} AnonMsg;

/**
 * @brief Handler of the anonymous channel.
 *
 * Called on the receive thread for every accepted message, one at a time.
 * The record and the payload it points to are valid only during the call;
 * the payload's buffer goes back to the pool right after it, unless the
 * handler keeps it with ipcm_anon_keep_buffer(). The result is
 * not used. A handler that takes long holds back the next messages and
 * ipcm_anon_uninit().
 *
 * @param user_data The value given to ipcm_anon_register_handle().
 * @param msg       The message.
 * @return Any value; the receive thread ignores it.
 */
typedef int (*AnonMsgHandler)(uintptr_t user_data, const AnonMsg *msg);

/** @} */

/** @cond */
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
/** @endcond */

/* ------------------------------------------------------------------------ */
/* Version                                                                  */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup version Version
 * @brief The version of the headers and of the library that runs.
 * @{
 */

/**
 * @brief The version of the library that runs, "MAJOR.MINOR.PATCH".
 *
 * It may differ from @ref IPCM_VERSION_STRING, the version of the headers the
 * program was compiled with.
 *
 * @return A static string; never NULL.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API const char *ipcm_version(void);

/** @} */

/* ------------------------------------------------------------------------ */
/* Diagnostic log                                                           */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup log Diagnostic log
 * @brief The process-wide level, the four line levels and the sink.
 *
 * A line is written when its gate holds: err lines while the level is above
 * 0, warning above 1, info above 2, debug above 3, every comparison unsigned
 * (so -1 shows all four). The initial level is 3. A line is one formatted
 * print to standard output, or one call of the sink while one is set.
 * @{
 */

/** Level of an err line (written while the log level is 1 or more). */
#define IPCM_LOG_ERR 1
/** Level of a warning line (written while the log level is 2 or more). */
#define IPCM_LOG_WARNING 2
/** Level of an info line (written while the log level is 3 or more). */
#define IPCM_LOG_INFO 3
/** Level of a debug line (written while the log level is 4 or more). */
#define IPCM_LOG_DEBUG 4

/**
 * @brief The current log level.
 * @return The level as ipcm_set_log_level() stored it (3 at start).
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_get_log_level(void);

/**
 * @brief Sets the process-wide log level.
 *
 * The new level holds for every later logging statement, on the receive
 * thread too.
 *
 * @param level 0 silent, 1 err, 2 adds warning, 3 adds info, 4 or more (or
 *              any negative value) adds debug.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API void ipcm_set_log_level(int level);

/**
 * @brief Whether debug lines are shown.
 * @return 1 when the level is above 3 (unsigned), else 0.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API uint8_t ipcm_log_is_debug(void);

/**
 * @brief A host's receiver of log lines.
 *
 * Called for each line whose gate holds, on the thread that logs it, with
 * the library's lock held: calls never overlap. A sink must not throw; lines
 * that it logs itself go to standard output.
 *
 * @param context The value given to ipcm_set_log_sink().
 * @param level   IPCM_LOG_ERR, IPCM_LOG_WARNING, IPCM_LOG_INFO or
 *                IPCM_LOG_DEBUG.
 * @param line    The whole formatted line, prefix and "[function:line]"
 *                included, with the message's own "\n"; valid only during the
 *                call and not NUL-terminated beyond @p len.
 * @param len     Its length in bytes.
 */
typedef void (*ipcm_log_sink_fn)(void *context, int level, const char *line, size_t len);

/**
 * @brief Routes whole log lines to a host function instead of standard
 * output, or back to standard output.
 *
 * Safe to call while the receive thread logs. Once it has returned, no call
 * of the sink it replaced is running or will start, so the host may free
 * that sink's context. Without a sink a shown line costs one atomic load
 * more than the print itself; hidden lines cost nothing more.
 *
 * @param sink    The function, or NULL to write to standard output again.
 * @param context Handed to every call of @p sink.
 * @retval 0        Done.
 * @retval -EDEADLK Called from within the sink; nothing changed.
 * @par Thread
 * Any thread but from within a sink.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_set_log_sink(ipcm_log_sink_fn sink, void *context);

/**
 * @brief Writes one line through the diagnostic log, as the library's own
 * lines are written.
 *
 * The line is written when the log level lets @p level through, to the sink
 * or to standard output, formatted once; nothing is added to it, so a line
 * in the library's form begins with its level's prefix and
 * "[function:line]" and ends with "\n". errno is left as it was.
 *
 * @param level  IPCM_LOG_ERR, IPCM_LOG_WARNING, IPCM_LOG_INFO or
 *               IPCM_LOG_DEBUG.
 * @param format A printf format, then its arguments.
 * @return The line's length in bytes, or 0 when the level hides it.
 * @retval -EINVAL @p level out of range or @p format NULL; nothing written.
 * @retval -EIO    Standard output refused the line.
 * @par Thread
 * Any thread.
 */
IPCM_API int ipcm_log_printf(int level, const char *format, ...) IPCM_PRINTF(2, 3);

/** @} */

/* ------------------------------------------------------------------------ */
/* Failures                                                                 */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup failure Failures
 * @brief Which call a failed operation failed on, and its errno.
 *
 * A failed operation's result says that it failed; this record says where:
 * a -1 from ipcm_port_common_init() or a channel's init may be an open that
 * failed (no node, no permission), a request the driver refused or the
 * library's check of the driver's layout, and only the record tells them
 * apart. Each thread has its own record; an operation that fails writes it
 * before it returns, one that succeeds leaves it as it was. The receive
 * thread's own failures stay in its record.
 * @{
 */

/** Nothing has failed on this thread yet. */
#define IPCM_CALL_NONE 0
/** The library refused by itself (an argument, the channel's state, the
 *  driver's layout); no system call failed. @c err names the refusal
 *  (EINVAL, EFAULT, EBADF, EBUSY, ...). */
#define IPCM_CALL_LIBRARY 1
/** Opening a node or /dev/mem; @c err is the open's errno (ENOENT, EACCES,
 *  ...). */
#define IPCM_CALL_OPEN 2
/** A driver request (ioctl); @c err is its errno. */
#define IPCM_CALL_REQUEST 3
/** A descriptor read; @c err is its errno (EAGAIN: nothing queued on a
 *  descriptor that must not wait). */
#define IPCM_CALL_READ 4
/** A descriptor write; @c err is its errno, 0 when the write returned a
 *  value other than -1 that the channel does not take as sent. */
#define IPCM_CALL_WRITE 5
/** Mapping the companion core's window; @c err is the mapping's errno. */
#define IPCM_CALL_MAP 6

/** @brief Why the calling thread's last failed operation failed. */
typedef struct IpcmFailure {
	int call; /**< IPCM_CALL_NONE, IPCM_CALL_LIBRARY, IPCM_CALL_OPEN, ... */
	int err;  /**< The errno that goes with it; 0 with IPCM_CALL_NONE. */
} IpcmFailure;

/**
 * @brief What the calling thread's last failed operation failed on.
 *
 * Read it right after the failure: a later failure on the same thread
 * replaces it.
 *
 * @return The record; @c call IPCM_CALL_NONE when nothing has failed on
 *         this thread.
 * @par Thread
 * Any thread; each has its own record.
 * @par Logs
 * Nothing.
 */
IPCM_API IpcmFailure ipcm_last_failure(void);

/** @} */

/* ------------------------------------------------------------------------ */
/* Port core                                                                */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup port Port core
 * @brief The core node and the mapping of the companion core's window.
 *
 * ipcm_port_common_init() comes before every other operation of the
 * library but the log's, and ipcm_port_common_uninit() after the last
 * channel is closed. Both run while no other thread uses the library.
 * @{
 */

/** The core node: pool and cache requests, the layout. */
#define IPCM_DEV_CORE "/dev/ipcm_core"
/** The message channel's node. */
#define IPCM_DEV_MSG "/dev/ipcm"
/** The system channel's node. */
#define IPCM_DEV_SYS "/dev/ipcm_sys"
/** The anonymous channel's node. */
#define IPCM_DEV_ANON "/dev/ipcm_anon"
/** The physical memory the companion core's window is mapped from. */
#define IPCM_DEV_MEM "/dev/mem"

/**
 * @brief Sets up the port core: opens /dev/ipcm_core and /dev/mem, learns
 * the pool's and the companion core's windows from the driver, maps the
 * window and derives the pool's user address.
 *
 * @return The core node's descriptor (0 or more).
 * @retval -1 A node could not be opened, a parameter request failed, the
 *            mapping failed, or the driver's pool lies outside the window
 *            (or its position 0 outside the pool); nothing stays open.
 *            errno and ipcm_last_failure() tell which: IPCM_CALL_OPEN,
 *            IPCM_CALL_REQUEST, IPCM_CALL_MAP, or IPCM_CALL_LIBRARY with
 *            EINVAL for the layout.
 * @retval -EBUSY The port core is set up already; nothing is opened or
 *                mapped again.
 * @par Thread
 * The caller's thread, while no other thread uses the library.
 * @par Logs
 * err "open %s fail. return:%d!\n" naming the node, "map_rtos_base mmap
 * err.\n", "port core already set up.\n" or the layout's refusal; info the pool's and window's
 * addresses and sizes; debug "map_rtos_base:%p\n".
 */
IPCM_API int ipcm_port_common_init(void);

/**
 * @brief Tears the port core down: unmaps the window and closes the core
 * node. Without a set-up it does nothing.
 *
 * @return 0, always.
 * @par Thread
 * The caller's thread, after every channel is closed.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_port_common_uninit(void);

/**
 * @brief Asks the driver for the pool's physical address and size (a step
 * of ipcm_port_common_init()).
 *
 * @return 0 when both requests succeeded, else the bitwise OR of their
 *         results (-1).
 * @par Thread
 * The caller's thread, during the set-up.
 * @par Logs
 * info "ipcm_pool_addr= 0x%x, size = 0x%x\n", also after a failure.
 */
IPCM_API int pool_get_param(void);

/**
 * @brief Asks the driver for the companion core's window, address and size
 * (a step of ipcm_port_common_init()).
 *
 * @return 0 when both requests succeeded, else the bitwise OR of their
 *         results (-1).
 * @par Thread
 * The caller's thread, during the set-up.
 * @par Logs
 * info "freertos addr = 0x%x, size = 0x%x\n", also after a failure.
 */
IPCM_API int rtos_get_param(void);

/**
 * @brief The user address of a physical address inside the companion core's
 * window.
 *
 * @param paddr Physical address.
 * @return The user address in the mapping, or NULL when the window is not
 *         mapped or @p paddr lies outside it.
 * @par Thread
 * Any thread, while the port core is set up.
 * @par Logs
 * err "paddr(%x) invalid, min is %x\n" (or the window's end, or that it is
 * not mapped) when NULL.
 */
IPCM_API void *ipcm_get_user_addr(uint32_t paddr);

/**
 * @brief The memory layout the port core learnt from the driver and mapped.
 *
 * Physical addresses are 32 bits on every target; @c window is where the
 * window's first byte lies in this process.
 */
typedef struct IpcmLayout {
	uint32_t window_addr; /**< Physical address of the companion core's window. */
	uint32_t window_size; /**< Its size in bytes. */
	uint32_t pool_addr;   /**< Physical address of the buffer pool, inside the window. */
	uint32_t pool_size;   /**< Its size in bytes. */
	uint32_t pos_offset;  /**< Distance of pool position 0 from the pool's first byte. */
	void *window;         /**< User address of the window's mapping. */
} IpcmLayout;

/**
 * @brief The layout of the set-up port core, as the driver reported it.
 *
 * Makes no driver request: the values are those ipcm_port_common_init()
 * asked for, checked and mapped.
 *
 * @param layout Filled on success; untouched otherwise.
 * @return 0.
 * @retval -EFAULT @p layout is NULL.
 * @retval -EBADF The port core is not set up.
 * @par Thread
 * Any thread, while the port core is set up.
 * @par Logs
 * err "layout is null.\n" or "port core not set up.\n" when refused.
 */
IPCM_API int ipcm_get_layout(IpcmLayout *layout);

/**
 * @brief The 32-bit word 16 bytes before the end of the pool.
 * @return The word, read straight from the mapping; 0 when not mapped.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API uint32_t ipcm_pool_tail_16(void);

/**
 * @brief The 32-bit word 12 bytes before the end of the pool.
 * @return The word, read straight from the mapping; 0 when not mapped.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API uint32_t ipcm_pool_tail_12(void);

/**
 * @brief The 32-bit word 8 bytes before the end of the pool.
 * @return The word, read straight from the mapping; 0 when not mapped.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API uint32_t ipcm_pool_tail_8(void);

/** @} */

/* ------------------------------------------------------------------------ */
/* Owners' account                                                          */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup owners Owners' account
 * @brief The process-wide account of an owner layer over this interface:
 * ipcm.hpp's owners, or a binding's.
 *
 * Each part of the library is claimed by at most one owner at a time, and
 * the port core stays set up while any owner uses it. The account lives in
 * the library, once per process, so that every shared object that builds
 * owners on this header (a Python extension, a plug-in, each compiled with
 * hidden visibility and so with its own copy of ipcm.hpp's inline code)
 * shares it: none can open a second channel of a kind or tear the port
 * core down under another. A C program that calls the inits and uninits
 * itself does not need it.
 * @{
 */

/** The port core: claimed by the live ipcm::Port. */
#define IPCM_UNIT_PORT 0
/** The anonymous channel. */
#define IPCM_UNIT_ANON 1
/** The message channel. */
#define IPCM_UNIT_MSG 2
/** The system channel. */
#define IPCM_UNIT_SYS 3

/**
 * @brief Claims a part of the library for one owner.
 *
 * @param unit IPCM_UNIT_PORT, IPCM_UNIT_ANON, IPCM_UNIT_MSG or
 *             IPCM_UNIT_SYS.
 * @retval 0       Claimed; give it up with ipcm_unclaim_unit().
 * @retval -EBUSY  Claimed already, by this owner layer or another.
 * @retval -EINVAL No such unit.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_claim_unit(int unit);

/**
 * @brief Gives up a claim of ipcm_claim_unit(); an unknown unit is ignored.
 * @param unit The unit claimed.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API void ipcm_unclaim_unit(int unit);

/**
 * @brief Counts one more user of the set-up port core: the owner of the
 * set-up, or a channel opened on it.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API void ipcm_port_use(void);

/**
 * @brief Counts one user of the port core less; the last one tears it down
 * (ipcm_port_common_uninit()) and gives up the claim of IPCM_UNIT_PORT.
 * @return The users left; 0 when the port core was torn down.
 * @par Thread
 * Any thread, after the user's own channel is closed.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_port_unuse(void);

/** @} */

/* ------------------------------------------------------------------------ */
/* Buffer pool and message descriptor                                       */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup pool Buffer pool and descriptor
 * @brief Pool buffers by position and by address, cache requests, packing.
 *
 * Every operation here needs the port core set up; without it each request
 * fails with -1. Each pool operation is one driver request, and the driver
 * keeps the pool consistent between threads: any thread may call them.
 * @{
 */

/**
 * @brief Takes a pool buffer.
 *
 * @param size Size in bytes.
 * @return The buffer's pool position; the caller holds the buffer.
 * @retval -1 The pool has no such buffer.
 * @par Thread
 * Any thread.
 * @par Logs
 * debug "get buff pos(%d)\n".
 */
IPCM_API int ipcm_get_buff_to_pos(int size);

/**
 * @brief Returns a pool buffer by its position.
 *
 * @param pos The position that the buffer was taken at.
 * @return The request's result: 0 when returned.
 * @retval -1 The driver refused.
 * @par Thread
 * Any thread.
 * @par Logs
 * debug "release buff pos(%d)\n", before the request.
 */
IPCM_API int ipcm_release_buff_by_pos(int pos);

/**
 * @brief Takes a pool buffer and gives its user address.
 *
 * The payload is written there in place; it is sent with
 * ipcm_data_packed() and a send, or returned with ipcm_release_buff().
 *
 * @param size Size in bytes.
 * @return The buffer's user address, or NULL when the pool has none, or
 *         when the position the driver gave does not hold @p size bytes
 *         inside the mapped pool (that position is given back).
 * @par Thread
 * Any thread.
 * @par Logs
 * debug "get buff pos(%d)\n", twice (here and in ipcm_get_buff_to_pos());
 * err "get buff pos(%d) outside pool(0x%x)\n" for a position outside.
 */
IPCM_API void *ipcm_get_buff(int size);

/**
 * @brief Returns a pool buffer by its user address.
 *
 * @param data The address that ipcm_get_buff() gave.
 * @return The request's result: 0 when returned, -1 when refused.
 * @retval -EINVAL @p data is NULL; no request made.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "data is null.\n"; debug "release buff pos(%d)\n".
 */
IPCM_API int ipcm_release_buff(void *data);

/**
 * @brief Discards cached copies of a payload, before it is read.
 *
 * @param data User address in the pool.
 * @param len  Length in bytes.
 * @return The invalidate request's result: 0 when done, -1 when refused.
 * @retval -EINVAL @p data is NULL; no request made.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "data is null.\n".
 */
IPCM_API int ipcm_inv_data(void *data, int len);

/**
 * @brief Writes a payload back to memory, before its descriptor leaves.
 *
 * @param data User address in the pool.
 * @param len  Length in bytes.
 * @return The flush request's result: 0 when done, -1 when refused.
 * @retval -EINVAL @p data is NULL; no request made.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "data is null.\n".
 */
IPCM_API int ipcm_flush_data(void *data, int len);

/**
 * @brief Fills a descriptor's @c pos and @c len from a payload in the pool
 * and flushes the payload.
 *
 * Bytes 0-3 stay as the caller left them: the caller sets @c port_id,
 * @c msg_id and a @c func_type of 0. The payload is flushed before the
 * descriptor is filled; on any failure the descriptor is untouched and the
 * buffer is still the caller's to send again or return.
 *
 * @param data User address of the payload.
 * @param len  Its length in bytes, 0..IPCM_MSG_LEN_MAX.
 * @param msg  The descriptor to fill.
 * @retval 0       Filled and flushed.
 * @retval -EFAULT @p data or @p msg is NULL; nothing flushed.
 * @retval -EINVAL @p len does not fit the descriptor, the position lies
 *                 beyond IPCM_MSG_POS_MAX, or the payload does not lie
 *                 inside the pool; nothing flushed.
 * @retval -1      The flush request failed (its result).
 * @par Thread
 * Any thread.
 * @par Logs
 * err "data(%p) or msg(%p) is null.\n", the refusal of the length,
 * position or range, or "flush data(%p) len(%d) fail:%d\n".
 */
IPCM_API int ipcm_data_packed(void *data, int len, MsgData *msg);

/**
 * @brief The user address of a buffer descriptor's payload.
 *
 * @param msg A buffer descriptor (@c func_type is not looked at).
 * @return pool position 0 + @c pos as a user address, or NULL for a NULL
 *         @p msg.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "data is null.\n".
 */
IPCM_API void *ipcm_get_msg_data(const MsgData *msg);

/**
 * @brief The user address of a pool position; no test is made.
 * @param pos Pool position.
 * @return The user address.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API void *ipcm_pos_to_addr(uint32_t pos);

/**
 * @brief Writes a descriptor to the core node.
 *
 * @param msg The descriptor.
 * @return The write's result, unchanged.
 * @retval -1 @p msg is NULL; nothing written. The same -1 as a failed
 *            write: ipcm_last_failure() tells them apart (IPCM_CALL_LIBRARY
 *            with EFAULT here, IPCM_CALL_WRITE for the write).
 * @par Thread
 * Any thread.
 * @par Logs
 * err "data is null.\n".
 */
IPCM_API int ipcm_common_send_msg(const MsgData *msg);

/**
 * @brief Driver request 0x494c with @p value modulo 5.
 * @param value Any value; 0..4 reaches the driver.
 * @return The request's result, unchanged.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_ctl_4c(uint8_t value);

/**
 * @brief Driver request 0x494d with @p value modulo 5.
 * @param value Any value; 0..4 reaches the driver.
 * @return The request's result, unchanged.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_ctl_4d(uint8_t value);

/**
 * @brief Looks a message's handler up in a port's table.
 *
 * @param msg_id The message identifier.
 * @param info   The table; the first entry that matches wins.
 * @return That entry's handler (which may be NULL), or NULL when @p info is
 *         NULL or no entry matches.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "proc_info is null\n"; warning "msg_id:%u not register func, port
 * id:%u\n" when no entry matches.
 */
IPCM_API void *port_get_msg_fn(uint32_t msg_id, const proc_info *info);

/** @} */

/* ------------------------------------------------------------------------ */
/* Anonymous channel                                                        */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup anon Anonymous channel
 * @brief Descriptors to ports 2..254 over /dev/ipcm_anon, and the receive
 * thread that hands each arriving one to the registered handler.
 *
 * Order: ipcm_port_common_init(), ipcm_anon_init(), sends and
 * ipcm_anon_register_handle() at any time, ipcm_anon_uninit(),
 * ipcm_port_common_uninit().
 * @{
 */

/** Smallest port the channel sends to and accepts from. */
#define IPCM_ANON_PORT_MIN 2
/** Largest port the channel sends to and accepts from. */
#define IPCM_ANON_PORT_MAX 254
/** Length of one receive wait in milliseconds. */
#define IPCM_ANON_TIMEOUT_MS 3000

/**
 * @brief Opens /dev/ipcm_anon and starts the receive thread.
 *
 * Until a handler is registered, arriving messages are refused with a
 * warning line and their buffers returned. If the thread cannot be started
 * the channel still sends but receives nothing.
 *
 * @retval 0      Open.
 * @retval -EBUSY The channel is open already.
 * @retval -1     The node could not be opened (the open's result).
 * @par Thread
 * The caller's thread, not the receive thread.
 * @par Logs
 * err "open %s fail. return:%d!\n", or that the channel is open already.
 */
IPCM_API int ipcm_anon_init(void);

/**
 * @brief Stops and joins the receive thread and closes the node.
 *
 * Returns once a handler call in progress has ended. Called from the
 * handler itself, it detaches the receive thread instead, which ends when
 * the handler returns. Descriptors still queued on the node are taken
 * without waiting and the buffer of every buffer message among them is
 * returned (no handler sees them). Without an open channel it does
 * nothing. The registered handler stays registered. In a child process
 * after fork() it closes the inherited node without touching the parent's
 * receive thread or queue.
 *
 * @return 0, always.
 * @par Thread
 * The caller's thread, or the handler on the receive thread.
 * @par Logs
 * info "uninit dropped %u queued descriptors, returned %u buffers.\n" when
 * anything was queued; nothing otherwise.
 */
IPCM_API int ipcm_anon_uninit(void);

/**
 * @brief Sends a descriptor that the caller filled.
 *
 * For a buffer message: ipcm_get_buff(), write the payload,
 * ipcm_data_packed(), set @c port_id, @c msg_id and @c func_type 0, send.
 * The descriptor's 8 bytes go to the driver as they are.
 *
 * @param msg The descriptor.
 * @retval 0       The driver took it; its buffer now belongs to the
 *                 receiving side.
 * @retval -EINVAL @p msg is NULL, or its @c port_id lies outside 2..254.
 * @retval -EBADF  The channel is not open.
 * @return Any other value: the driver's write refused it; a buffer is still
 *         the caller's.
 * @par Thread
 * Any thread, while the channel is open; sends are not serialised.
 * @par Logs
 * err "data is null.\n", "port_id(%u) out of range, min(%u) max(%u).\n" or
 * that the channel is not open; a refused write is not logged.
 */
IPCM_API int ipcm_anon_send_msg(const MsgData *msg);

/**
 * @brief Sends a parameter message.
 *
 * @param port_id Port, 2..254.
 * @param msg_id  Message identifier; the low 7 bits are sent.
 * @param param   The value.
 * @retval 0       The driver took it.
 * @retval -EINVAL @p port_id lies outside 2..254.
 * @retval -EBADF  The channel is not open.
 * @return Any other value: the driver's write refused it.
 * @par Thread
 * Any thread, while the channel is open.
 * @par Logs
 * err "port_id(%u) out of range, min(%u) max(%u).\n" or that the channel is
 * not open.
 */
IPCM_API int ipcm_anon_send_param(uint8_t port_id, uint8_t msg_id, uint32_t param);

/**
 * @brief Registers the handler of every accepted message, replacing the one
 * before.
 *
 * The handler and its user data reach the receive thread as one pair; a
 * message that arrived before the registration may still see the old pair.
 * Registration is independent of ipcm_anon_init() and ipcm_anon_uninit().
 *
 * @param handler   Called on the receive thread; see AnonMsgHandler.
 * @param user_data Handed back as the handler's first argument, 0 included.
 * @retval 0       Registered.
 * @retval -EINVAL @p handler is NULL; the earlier one stays.
 * @par Thread
 * Any thread, also while the receive thread runs.
 * @par Logs
 * err "ipcm_anon_register_handle handler is null.\n".
 */
IPCM_API int ipcm_anon_register_handle(AnonMsgHandler handler, uintptr_t user_data);

/**
 * @brief Keeps the buffer of the buffer message whose handler is running:
 * the receive thread does not return it after the handler.
 *
 * For a handler that hands the message on (to a queue another thread
 * reads) instead of using the payload during the call. The payload stays
 * valid until the buffer is returned, once, with ipcm_release_buff_by_pos()
 * and the position this gives.
 *
 * @return The buffer's pool position (0 or more).
 * @retval -EACCES Not called by the handler on the receive thread.
 * @retval -EINVAL The running call is of a parameter message, or the buffer
 *                 was kept already.
 * @par Thread
 * The handler, on the receive thread.
 * @par Logs
 * err "not called by the anon handler.\n" or "no buffer message to keep.\n".
 */
IPCM_API int ipcm_anon_keep_buffer(void);

/**
 * @brief The channel's form of ipcm_get_user_addr().
 * @param paddr Physical address.
 * @return What ipcm_get_user_addr() gives for it.
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_get_user_addr()'s lines.
 */
IPCM_API void *ipcm_anon_get_user_addr(uint32_t paddr);

/**
 * @brief Body of the receive thread that ipcm_anon_init() starts; not for
 * callers.
 *
 * Waits on the node, reads one descriptor at a time, hands an accepted one
 * (a handler registered, port 2..254, payload inside the pool) to the
 * handler and returns the buffer of every buffer message it read. The
 * thread ends when the wait fails or the node hangs up; reads that keep
 * failing are retried at once a few times, then after a pause that doubles
 * up to the receive wait, so that a passing failure still recovers.
 *
 * @param arg The channel's record.
 * @return NULL.
 * @par Thread
 * The receive thread.
 * @par Logs
 * err "SELECT error\n" or "anon node hung up, receive thread ends.\n" (the
 * thread ends), "anon read err ret:%d\n" for the first failed reads, then
 * at most one line a second that also counts the lines left out, a payload
 * outside the pool; warning "anon recv param err, handle(%p), port id(%u)
 * msg id(%u).\n" for a refused message; debug "SELECT timeout\n".
 */
IPCM_API void *_msg_anon_proc(void *arg);

/** @} */

/* ------------------------------------------------------------------------ */
/* Message channel                                                          */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup msg Message channel
 * @brief Whole descriptors over /dev/ipcm, the piecewise payload reader, and
 * the channel's names for the pool operations.
 *
 * Order: ipcm_port_common_init(), ipcm_msg_init(), reads, writes and the
 * forms, ipcm_msg_uninit(), ipcm_port_common_uninit(). The reader's state is
 * the channel's: one thread reads at a time; a write may come from another
 * thread meanwhile.
 * @{
 */

/**
 * @brief Opens /dev/ipcm (and checks that /dev/mem opens).
 *
 * @return The node's descriptor (0 or more): wait on it for readability
 *         before a read.
 * @retval -EBUSY The channel is open already.
 * @retval -1     A node could not be opened (the open's result); nothing
 *                stays open.
 * @par Thread
 * The caller's thread, not while the channel is used.
 * @par Logs
 * err "open %s fail. return:%d!\n" naming the node; debug
 * "sizeof(MsgData): %lu\n".
 */
IPCM_API int ipcm_msg_init(void);

/**
 * @brief Returns the buffer that the reader holds and closes the node.
 *
 * A payload still partly unread is abandoned. Descriptors still queued
 * on the node are taken without waiting and their buffers returned.
 * Without an open channel it does nothing.
 *
 * @return 0, always.
 * @par Thread
 * The caller's thread, not while the channel is used.
 * @par Logs
 * debug "release buff pos(%d)\n" for the buffer returned; info "uninit
 * dropped %u queued descriptors, returned %u buffers.\n" when anything was
 * queued.
 */
IPCM_API int ipcm_msg_uninit(void);

/**
 * @brief Writes a descriptor to the companion core.
 *
 * @param msg The descriptor, filled as for ipcm_anon_send_msg().
 * @return The write's result, unchanged: on success the buffer of a buffer
 *         message belongs to the receiving side; on failure it is still the
 *         caller's.
 * @retval -EFAULT @p msg is NULL.
 * @retval -EBADF  The channel is not open.
 * @par Thread
 * Any thread, while the channel is open.
 * @par Logs
 * err "data is null.\n" or that the channel is not open.
 */
IPCM_API int ipcm_msg_write_msg(const MsgData *msg);

/**
 * @brief Reads one descriptor as the driver delivered it.
 *
 * Nothing is done with a buffer message's buffer: the caller converts its
 * position (ipcm_msg_get_msg_data()), invalidates (ipcm_msg_inv_data()) and
 * returns it (ipcm_msg_release_buff()) itself. The descriptor never reaches
 * ipcm_msg_read_data().
 *
 * @param msg Filled with the descriptor.
 * @return The read's result, unchanged (non-negative: one descriptor read).
 * @retval -EFAULT @p msg is NULL.
 * @retval -EBADF  The channel is not open.
 * @par Thread
 * The channel's reading thread.
 * @par Logs
 * err "data is null.\n" or that the channel is not open.
 */
IPCM_API int ipcm_msg_read_msg(MsgData *msg);

/**
 * @brief The piecewise reader: hands out the next piece of payload, in
 * place, reading a new descriptor only when the last payload is used up.
 *
 * A buffer message's buffer is invalidated once when it is taken, and kept
 * by the channel until the next buffer message (or ipcm_msg_uninit()): the
 * caller never returns it, and every piece handed out stays readable until
 * then.
 *
 * @param out Set to the piece's address, or to the parameter itself for a
 *            parameter message; untouched on failure.
 * @param max Largest piece in bytes; a payload longer than that comes in
 *            several calls.
 * @return For a buffer message the piece's length (0..@p max); 4 for a
 *         parameter message; the negative result of a failed read.
 * @retval -EFAULT @p out is NULL.
 * @retval -EINVAL The payload lies outside the pool; its buffer is returned.
 * @retval -EIO    The read delivered fewer than 8 bytes: no descriptor; the
 *                 reader's state and the buffer it holds are as before.
 * @par Thread
 * The channel's reading thread.
 * @par Logs
 * debug "remain_len(%d) cur_pos(%d)\n"; err for a NULL @p out, a payload
 * outside the pool or "read %d bytes of a descriptor, want %u.\n".
 */
IPCM_API int ipcm_msg_read_data(uintptr_t *out, uint32_t max);

/**
 * @brief The channel's form of ipcm_get_buff().
 * @param size Size in bytes.
 * @return What ipcm_get_buff() gives.
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_get_buff()'s lines.
 */
IPCM_API void *ipcm_msg_get_buff(int size);

/**
 * @brief The channel's form of ipcm_release_buff().
 * @param data User address of the buffer.
 * @return What ipcm_release_buff() gives (-EINVAL for NULL).
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_release_buff()'s lines.
 */
IPCM_API int ipcm_msg_release_buff(void *data);

/**
 * @brief The channel's form of ipcm_inv_data().
 * @param data User address in the pool.
 * @param len  Length in bytes.
 * @return What ipcm_inv_data() gives (-EINVAL for NULL).
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_inv_data()'s lines.
 */
IPCM_API int ipcm_msg_inv_data(void *data, int len);

/**
 * @brief The channel's form of ipcm_flush_data().
 * @param data User address in the pool.
 * @param len  Length in bytes.
 * @return What ipcm_flush_data() gives (-EINVAL for NULL).
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_flush_data()'s lines.
 */
IPCM_API int ipcm_msg_flush_data(void *data, int len);

/**
 * @brief The channel's form of ipcm_get_msg_data().
 * @param msg A buffer descriptor.
 * @return What ipcm_get_msg_data() gives.
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_get_msg_data()'s lines.
 */
IPCM_API void *ipcm_msg_get_msg_data(const MsgData *msg);

/**
 * @brief The channel's form of ipcm_data_packed().
 * @param data User address of the payload.
 * @param len  Its length in bytes.
 * @param msg  The descriptor to fill.
 * @return What ipcm_data_packed() gives (0, -EFAULT, -EINVAL or the
 *         flush's failure).
 * @par Thread
 * Any thread.
 * @par Logs
 * ipcm_data_packed()'s lines.
 */
IPCM_API int ipcm_msg_data_packed(void *data, int len, MsgData *msg);

/**
 * @brief The channel's form of ipcm_ctl_4c().
 * @param value Any value; 0..4 reaches the driver.
 * @return What ipcm_ctl_4c() gives.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_msg_ctl_4c(uint8_t value);

/**
 * @brief The channel's form of ipcm_ctl_4d().
 * @param value Any value; 0..4 reaches the driver.
 * @return What ipcm_ctl_4d() gives.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_msg_ctl_4d(uint8_t value);

/** What the piecewise reader handed out last; filled by ipcm_msg_read_info(). */
typedef struct MsgReadInfo {
	uint8_t port_id;     /**< the descriptor's port_id */
	uint8_t msg_id;      /**< the descriptor's msg_id, 0..127 */
	uint8_t func_type;   /**< 0: the slot held a payload address; 1: the parameter itself */
	uint32_t remain_len; /**< payload bytes still to be handed out by later calls */
} MsgReadInfo;

/**
 * @brief Describes the descriptor that the last successful ipcm_msg_read_data() took
 * its result from, so that a caller can tell a payload piece from a
 * parameter (both may give a result of 4) and knows whether more pieces of
 * the payload follow without a driver read.
 *
 * @param info Filled on success; not written on failure.
 * @retval 0       Filled.
 * @retval -EFAULT @p info is NULL.
 * @retval -ENODATA The reader has handed out nothing since ipcm_msg_init().
 * @par Thread
 * The thread that reads with ipcm_msg_read_data().
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_msg_read_info(MsgReadInfo *info);

/** @} */

/* ------------------------------------------------------------------------ */
/* System channel                                                           */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup sys System channel
 * @brief Requests on /dev/ipcm_sys for system information and for the
 * companion core's log buffer.
 *
 * Each request works on a reply record of its own: requests from several
 * threads do not disturb one another. ipcm_sys_init() and ipcm_sys_uninit()
 * are not called while a request runs.
 * @{
 */

/**
 * @brief Opens /dev/ipcm_sys (and checks that /dev/mem opens).
 *
 * @retval 0  Open (not the descriptor).
 * @retval -1 A node could not be opened (the open's result); nothing stays
 *            open.
 * @retval -EBUSY The channel is open already; the open channel is
 *                untouched.
 * @par Thread
 * The caller's thread, while no request runs.
 * @par Logs
 * err "open %s fail. return:%d!\n" naming the node, or "sys channel
 * already open.\n".
 */
IPCM_API int ipcm_sys_init(void);

/**
 * @brief Closes /dev/ipcm_sys; without an open channel it does nothing.
 * @return 0, always.
 * @par Thread
 * The caller's thread, while no request runs.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_sys_uninit(void);

/** The system-information request, for _ipcm_msg_sys_send_cmd(): an 8-byte reply. */
#define IPCM_IOC_SYS_INFO 0x80084960u

/**
 * @brief One request on the system node with an 8-byte reply record (the
 * channel's own step).
 *
 * @param cmd Request code.
 * @param msg The reply record, filled by the driver.
 * @return The request's result, unchanged (-1 while the channel is closed).
 * @retval -EFAULT @p msg is NULL; no request made.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "msg is null.\n".
 */
IPCM_API int _ipcm_msg_sys_send_cmd(uint32_t cmd, MsgData *msg);

/**
 * @brief Asks the driver for system information; the reply is not kept.
 * @return The request's result: 0 when served, -1 when refused.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "_ipcm_msg_sys_send_cmd err.\n" when refused.
 */
IPCM_API int ipcm_msg_sys_get_sysinfo(void);

/**
 * @brief Asks the driver where the companion core's log buffer lies and
 * gives its user address.
 *
 * Needs the port core set up, for the address conversion.
 *
 * @param uart On 0, set to the log buffer's user address, or NULL when the
 *             address lies outside the window; untouched on failure.
 * @return The request's result: 0 when served (tell success by the slot),
 *         -1 when refused.
 * @retval -EFAULT @p uart is NULL.
 * @par Thread
 * Any thread.
 * @par Logs
 * err "_ipcm_msg_sys_send_cmd err ret:%d.\n" when refused; info "get log
 * paddr:%x\n"; debug "*uart:%p\n".
 */
IPCM_API int ipcm_msg_sys_get_log(void **uart);

/**
 * @brief Reserved; does nothing.
 * @return 0, always.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_msg_sys_reserved0(void);

/**
 * @brief Reserved; does nothing.
 * @param value Not used.
 * @return 0, always.
 * @par Thread
 * Any thread.
 * @par Logs
 * Nothing.
 */
IPCM_API int ipcm_msg_sys_reserved1(uint32_t value);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* IPCM_H */
