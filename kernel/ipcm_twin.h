/* SPDX-License-Identifier: MIT */
/*
 * The driver's twin: the protocol between the module and the one process
 * that serves it (the simulator's engine, under ipcm_sim --kernel).
 *
 * The module owns the driver's four nodes and the kernel's side of every
 * open file on them; it decides nothing. What reaches a node (an open, a
 * request, a write, the release of the open file, a packet read off its
 * queue) becomes one record read from the server node; the server answers
 * a call with one record written to it, and writes records of its own that
 * put packets into an open file's receive queue or hang it up.
 *
 * Fixed-size little-endian records, no pointers: a 64-bit server serves a
 * kernel of either width the same way. Shared by the module and the server.
 */
#ifndef IPCM_TWIN_H
#define IPCM_TWIN_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define IPCM_TWIN_DEV "/dev/ipcm_twin"
#define IPCM_TWIN_NAME "ipcm_twin"
#define IPCM_TWIN_VERSION 1

/* The nodes, in this order: what a request's node field holds. */
#define IPCM_TWIN_NODE_CORE 0
#define IPCM_TWIN_NODE_MSG 1
#define IPCM_TWIN_NODE_SYS 2
#define IPCM_TWIN_NODE_ANON 3
#define IPCM_TWIN_NODES 4

/* Bytes of argument, write data or packet a record carries. */
#define IPCM_TWIN_DATA 32

/* Module to server. A call has a sequence number that its answer repeats;
 * a notice (seq 0) has no answer. */
enum ipcm_twin_req_op {
	IPCM_TWIN_OPEN = 1,    /* call: arg = the open flags */
	IPCM_TWIN_RELEASE = 2, /* notice: the open file's last descriptor closed */
	IPCM_TWIN_IOCTL = 3,   /* call: code, arg by value, data = the in-part */
	IPCM_TWIN_WRITE = 4,   /* call: len = bytes written, data = the first */
	IPCM_TWIN_TAKEN = 5,   /* notice: one packet read off the queue, len =
				* when (CLOCK_MONOTONIC nanoseconds) */
};

/* A request's flags. */
#define IPCM_TWIN_NOBUF 1u /* the caller's buffer could not be read */

struct ipcm_twin_req {
	__u32 op;
	__u32 seq;
	__u32 file; /* the open file: never 0, not reused while loaded */
	__u32 node;
	__u32 pid; /* of the calling thread and its process */
	__u32 tgid;
	__u32 code;
	__u32 arg;
	__u64 len;
	__u32 size; /* bytes of data that count */
	__u32 flags;
	__u8 data[IPCM_TWIN_DATA];
};

/* Server to module. */
enum ipcm_twin_ans_op {
	IPCM_TWIN_ANSWER = 1, /* to the call seq: result, err, data (out-part) */
	IPCM_TWIN_POST = 2,   /* size bytes of data: one packet for the file */
	IPCM_TWIN_FAULT = 3,  /* a packet whose read fails with errno err */
	IPCM_TWIN_SKIP = 4,   /* a packet a read takes off unseen */
	IPCM_TWIN_HANGUP = 5, /* the driver's side of the file is gone */
};

struct ipcm_twin_ans {
	__u32 op;
	__u32 seq;
	__u32 file;
	__s32 err; /* with a negative result */
	__s64 result;
	__u32 size;
	__u32 pad;
	__u8 data[IPCM_TWIN_DATA];
};

/* The reserved memory region of the companion core's window, and the
 * protocol's version. */
struct ipcm_twin_region {
	__u64 base;
	__u64 size;
	__u32 version;
	__u32 pad;
};

#define IPCM_TWIN_IOC_REGION _IOR('I', 0xf0, struct ipcm_twin_region)

#endif /* IPCM_TWIN_H */
