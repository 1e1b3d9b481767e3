/* SPDX-License-Identifier: MIT */
/*
 * The driver's user interface: device nodes and request codes.
 *
 * Shared by the library and by anything that stands in for the driver.
 * The node paths and IPCM_IOC_SYS_INFO are also public (ipcm.h), spelled
 * the same: the library's sources include both headers, so a difference
 * between them fails the build.
 */
#ifndef IPCM_DRIVER_H
#define IPCM_DRIVER_H

#define IPCM_DEV_CORE "/dev/ipcm_core"
#define IPCM_DEV_MSG "/dev/ipcm"
#define IPCM_DEV_SYS "/dev/ipcm_sys"
#define IPCM_DEV_ANON "/dev/ipcm_anon"
#define IPCM_DEV_MEM "/dev/mem"

/* Core node. */
#define IPCM_IOC_GET_BUFF 0x4920u       /* size by value -> pos, -1 none */
#define IPCM_IOC_RELEASE_BUFF 0x4921u   /* pos by value -> 0 done */
#define IPCM_IOC_FLUSH 0x40084922u      /* CacheRange in */
#define IPCM_IOC_INVALIDATE 0x40084923u /* CacheRange in */
#define IPCM_IOC_POOL_ADDR 0x80044925u  /* u32 out */
#define IPCM_IOC_POOL_SIZE 0x80044926u  /* u32 out */
#define IPCM_IOC_RTOS_ADDR 0x80044927u  /* u32 out */
#define IPCM_IOC_RTOS_SIZE 0x80044928u  /* u32 out */
#define IPCM_IOC_POS_OFFSET 0x80044929u /* u32 out */
#define IPCM_IOC_CTL_4C 0x494cu         /* 0..4 by value */
#define IPCM_IOC_CTL_4D 0x494du         /* 0..4 by value */

/* System node. */
#define IPCM_IOC_SYS_INFO 0x80084960u /* 8 bytes out */
#define IPCM_IOC_SYS_LOG 0x80084961u  /* 8 bytes out, bytes 4-7 paddr */

#endif /* IPCM_DRIVER_H */
