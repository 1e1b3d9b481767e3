// SPDX-License-Identifier: MIT
//
// A program that reaches the driver in ways an interposer of the C
// library's calls cannot see, built three ways from this one source:
//   twin_static   statically linked: no interpreter to preload anything into
//   twin_syscall  every device call made with syscall(2), none through the
//                 C library's wrappers
//   twin_uring    the message node read through io_uring (liburing)
// Each takes a pool buffer, writes "twin KIND" into it, flushes it and
// sends it to port 2 on the anonymous node, then reads the descriptor the
// companion core was told to queue on the message node (the runner's
// --send=msg:7:1:param:42). Prints "twin KIND ok" and exits 0 when every
// call gave what the driver promises, else one FAIL line per call and 1.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ipcm_driver.h"

#if defined(TWIN_URING)
#include <liburing.h>
#endif

#if defined(TWIN_SYSCALL)
#define KIND "syscall"
static int t_open(const char *p, int flags)
{
	return (int)syscall(SYS_openat, AT_FDCWD, p, flags);
}
static long t_ioctl(int fd, unsigned long code, unsigned long arg)
{
	return syscall(SYS_ioctl, fd, code, arg);
}
static long t_write(int fd, const void *b, size_t n)
{
	return syscall(SYS_write, fd, b, n);
}
static long t_read(int fd, void *b, size_t n)
{
	return syscall(SYS_read, fd, b, n);
}
static int t_close(int fd)
{
	return (int)syscall(SYS_close, fd);
}
static void *t_mmap(size_t len, int fd, uint32_t offset)
{
#if defined(SYS_mmap2)
	// 32-bit targets: the offset in pages of 4096 bytes.
	return (void *)syscall(SYS_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
	                       (unsigned long)(offset / 4096u));
#else
	return (void *)syscall(SYS_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
	                       (unsigned long)offset);
#endif
}
#else
#if defined(TWIN_URING)
#define KIND "uring"
#else
#define KIND "static"
#endif
static int t_open(const char *p, int flags)
{
	return open(p, flags);
}
static long t_ioctl(int fd, unsigned long code, unsigned long arg)
{
	return ioctl(fd, code, arg);
}
static long t_write(int fd, const void *b, size_t n)
{
	return write(fd, b, n);
}
static int t_close(int fd)
{
	return close(fd);
}
static void *t_mmap(size_t len, int fd, uint32_t offset)
{
	return mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)offset);
}
#if defined(TWIN_URING)
// One read submitted to a ring and waited for: its result as read's.
static long t_read(int fd, void *b, size_t n)
{
	struct io_uring ring;
	int r = io_uring_queue_init(4, &ring, 0);
	if (r < 0) {
		errno = -r;
		return -1;
	}
	struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
	io_uring_prep_read(sqe, fd, b, (unsigned)n, 0);
	long res = -EIO;
	struct io_uring_cqe *cqe = NULL;
	if (io_uring_submit(&ring) == 1 && io_uring_wait_cqe(&ring, &cqe) == 0) {
		res = cqe->res;
		io_uring_cqe_seen(&ring, cqe);
	}
	io_uring_queue_exit(&ring);
	if (res < 0) {
		errno = (int)-res;
		return -1;
	}
	return res;
}
#else
static long t_read(int fd, void *b, size_t n)
{
	return read(fd, b, n);
}
#endif
#endif

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("FAIL %s (errno %d %s)\n", what, errno, strerror(errno));
		failures++;
	}
}

static uint32_t get32(int fd, unsigned long code, const char *what)
{
	uint32_t v = 0;
	check(t_ioctl(fd, code, (unsigned long)(uintptr_t)&v) == 0, what);
	return v;
}

int main(void)
{
	int core = t_open(IPCM_DEV_CORE, O_RDWR);
	check(core >= 0, "open " IPCM_DEV_CORE);
	if (core < 0)
		return 1;
	uint32_t pool = get32(core, IPCM_IOC_POOL_ADDR, "pool address");
	uint32_t rtos = get32(core, IPCM_IOC_RTOS_ADDR, "window address");
	uint32_t rtos_size = get32(core, IPCM_IOC_RTOS_SIZE, "window size");
	uint32_t off = get32(core, IPCM_IOC_POS_OFFSET, "position offset");
	int mem = t_open(IPCM_DEV_MEM, O_RDWR | O_SYNC);
	check(mem >= 0, "open " IPCM_DEV_MEM);
	void *m = mem >= 0 ? t_mmap(rtos_size, mem, rtos) : MAP_FAILED;
	check(m != MAP_FAILED, "map the window");
	if (mem >= 0)
		t_close(mem);
	if (m == MAP_FAILED || pool < rtos)
		return 1;
	char *base = (char *)m + (pool - rtos) + off;

	static const char text[] = "twin " KIND "\n";
	const uint32_t len = (uint32_t)(sizeof text - 1);
	long pos = t_ioctl(core, IPCM_IOC_GET_BUFF, len);
	check(pos >= 0, "take a buffer");
	if (pos < 0)
		return 1;
	memcpy(base + pos, text, len);
	uint32_t range[2] = {(uint32_t)pos, len};
	check(t_ioctl(core, IPCM_IOC_FLUSH, (unsigned long)(uintptr_t)range) == 0, "flush");

	int anon = t_open(IPCM_DEV_ANON, O_RDWR);
	check(anon >= 0, "open " IPCM_DEV_ANON);
	uint32_t w = (uint32_t)pos | len << 20;
	uint8_t d[8] = {
	    2, 0, 0, 0, (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
	check(anon >= 0 && t_write(anon, d, sizeof d) == 0, "anonymous send gives 0");

	int msg = t_open(IPCM_DEV_MSG, O_RDWR);
	check(msg >= 0, "open " IPCM_DEV_MSG);
	uint8_t in[8] = {0};
	long n = msg >= 0 ? t_read(msg, in, sizeof in) : -1;
	check(n == 8, "read one descriptor");
	check(n != 8 || (in[0] == 7 && in[4] == 42), "the queued parameter 42 from port 7");

	if (msg >= 0)
		t_close(msg);
	if (anon >= 0)
		t_close(anon);
	t_close(core);
	if (failures)
		return 1;
	printf("twin " KIND " ok\n");
	return 0;
}
