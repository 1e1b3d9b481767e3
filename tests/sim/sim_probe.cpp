// SPDX-License-Identifier: MIT
//
// A plain program (no simulator linked in) that makes raw device calls, for
// running under ipcm_sim. Prints one line per finding; exit 0 when every
// call gave what the scenario expects (or as a second word asks: abort, or
// a status).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fd_cases.hpp"
#include "ipcm_driver.h"

namespace
{

int failures = 0;

void check(bool ok, const char *what)
{
	if (!ok) {
		std::printf("FAIL %s (errno %d)\n", what, errno);
		failures++;
	}
}

uint32_t get32(int fd, uint32_t code)
{
	uint32_t v = 0;
	check(ioctl(fd, code, &v) == 0, "parameter request");
	return v;
}

// Take a buffer, fill and flush it, send it on anon and a parameter on msg,
// read what the companion core queued, ask for the log buffer.
int basic()
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	check(core >= 0, "open core");
	uint32_t pool = get32(core, IPCM_IOC_POOL_ADDR), rtos = get32(core, IPCM_IOC_RTOS_ADDR);
	uint32_t rtos_size = get32(core, IPCM_IOC_RTOS_SIZE),
	         off = get32(core, IPCM_IOC_POS_OFFSET);
	int mem = open(IPCM_DEV_MEM, O_RDWR | O_SYNC);
	check(mem >= 0, "open mem");
	void *m = mmap(nullptr, rtos_size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, off_t(rtos));
	check(m != MAP_FAILED, "map window");
	close(mem);
	if (m == MAP_FAILED)
		return 1;
	auto *base = static_cast<char *>(m) + (pool - rtos) + off;

	int pos = ioctl(core, IPCM_IOC_GET_BUFF, 6);
	check(pos >= 0, "get buffer");
	std::memcpy(base + pos, "probe\n", 6);
	uint32_t range[2] = {uint32_t(pos), 6};
	check(ioctl(core, IPCM_IOC_FLUSH, range) == 0, "flush");
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	check(anon >= 0, "open anon");
	uint32_t w = uint32_t(pos) | 6u << 20;
	uint8_t d[8] = {
	    2, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
	check(write(anon, d, 8) == 0, "anon write gives 0");

	int msg = open(IPCM_DEV_MSG, O_RDWR);
	check(msg >= 0, "open msg");
	uint8_t p[8] = {1, 0x80 | 9, 0, 0, 0x78, 0x56, 0x34, 0x12};
	check(write(msg, p, 8) == 8, "msg write gives 8");
	pollfd pf{msg, POLLIN, 0};
	check(poll(&pf, 1, 5000) == 1, "queued descriptor readable");
	uint8_t in[8] = {};
	check(read(msg, in, 8) == 8 && in[0] == 7 && in[4] == 42, "queued parameter read");
	check(ioctl(core, IPCM_IOC_CTL_4C, 3) == 3, "ctl 0x494c");

	int sys = open(IPCM_DEV_SYS, O_RDWR);
	uint8_t reply[8] = {};
	check(sys >= 0 && ioctl(sys, IPCM_IOC_SYS_LOG, reply) == 0, "log request");
	uint32_t log;
	std::memcpy(&log, reply + 4, 4);
	std::printf("log: %s", static_cast<char *>(m) + (log - rtos));

	// A child of the program has a connection of its own.
	pid_t child = fork();
	if (child == 0) {
		int c = open(IPCM_DEV_CORE, O_RDWR);
		int q = ioctl(c, IPCM_IOC_GET_BUFF, 8);
		_exit(q >= 0 && ioctl(c, IPCM_IOC_RELEASE_BUFF, q) == 0 ? 0 : 1);
	}
	int st = 0;
	waitpid(child, &st, 0);
	check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child's requests");
	close(sys);
	close(msg);
	close(anon);
	close(core);
	return failures ? 1 : 0;
}

// Leaves a buffer held and releases a position never taken.
int leak()
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	check(ioctl(core, IPCM_IOC_GET_BUFF, 32) >= 0, "get buffer");
	check(ioctl(core, IPCM_IOC_RELEASE_BUFF, 0x777) == -1, "foreign release refused");
	return failures ? 1 : 0;
}

// The pool as the driver keeps it, whether the interposer answers in the
// program or asks: the lowest place that fits, holes merged, a double and
// a foreign release refused (and reported), a cache request past the pool
// refused, a forked child's buffers in the same pool; then more takes and
// returns than the interposer keeps for the runner between two requests.
// Run with a pool of 0x10000 bytes at offset 0; "pool-fault" with
// --fail-request=0x4920:1, whose first take fails.
int pool(bool first_fails)
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	auto get = [&](int size) { return ioctl(core, IPCM_IOC_GET_BUFF, size); };
	auto put = [&](int pos) { return ioctl(core, IPCM_IOC_RELEASE_BUFF, pos); };
	if (first_fails)
		check(get(64) == -1 && errno == EIO, "the planned request fault");
	check(get(64) == 0 && get(64) == 64 && get(64) == 128, "first fit");
	check(put(64) == 0, "release");
	check(get(100) == 192, "a larger buffer past the hole");
	check(get(10) == 64, "the hole");
	check(put(0) == 0 && put(64) == 0 && get(128) == 0, "returned buffers merged");
	check(put(0) == 0, "release");
	errno = 0;
	check(put(0) == -1 && errno == EINVAL, "double release refused");
	check(put(0x2000) == -1 && errno == EINVAL, "foreign release refused");
	uint32_t inside[2] = {128, 64}, past[2] = {0xfff0, 0x40};
	check(ioctl(core, IPCM_IOC_FLUSH, inside) == 0, "flush inside the pool");
	check(ioctl(core, IPCM_IOC_FLUSH, past) == -1 && errno == EINVAL, "flush past the pool");
	pid_t child = fork();
	if (child == 0) {
		// The parent's pool: the next free place is the child's, and
		// the parent's buffer at 128 can be returned here.
		int ok = get(64) == 0 && put(128) == 0 && put(0) == 0;
		_exit(ok ? 0 : 1);
	}
	int st = 0;
	waitpid(child, &st, 0);
	check(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the child's takes and returns");
	check(put(128) == -1 && errno == EINVAL, "the child's return seen by the parent");
	for (int i = 0; i < 10000; i++)
		if (put(get(64)) != 0) {
			check(false, "take and return");
			break;
		}
	check(put(192) == 0, "release");
	return failures ? 1 : 0;
}

// Across exec: the core and message descriptors, left open, serve the new
// image as they served the old one; run with --send=msg:7:1:param:42.
int exec_self(const char *self)
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int msg = open(IPCM_DEV_MSG, O_RDWR);
	check(core >= 0 && msg >= 0, "opens");
	int pos = ioctl(core, IPCM_IOC_GET_BUFF, 16);
	check(pos >= 0, "get buffer");
	std::string a = std::to_string(core), b = std::to_string(msg), c = std::to_string(pos);
	std::fflush(stdout);
	execl(self, self, "exec-child", a.c_str(), b.c_str(), c.c_str(), (char *)nullptr);
	if (errno == ENOEXEC) {
		// An emulated program (qemu-user without binfmt_misc) cannot
		// run itself.
		std::printf("exec not possible here\n");
		return 77;
	}
	check(false, "exec");
	return 1;
}

int exec_child(int core, int msg, int pos)
{
	uint32_t size = 0;
	check(ioctl(core, IPCM_IOC_POOL_SIZE, &size) == 0 && size != 0, "parameter request");
	check(ioctl(core, IPCM_IOC_RELEASE_BUFF, pos) == 0, "the old image's buffer returned");
	pollfd pf{msg, POLLIN, 0};
	check(poll(&pf, 1, 5000) == 1, "queued descriptor readable");
	uint8_t in[8] = {};
	check(read(msg, in, 8) == 8 && in[0] == 7 && in[4] == 42, "queued parameter read");
	uint8_t p[8] = {1, 0x80 | 9, 0, 0, 0x78, 0x56, 0x34, 0x12};
	check(write(msg, p, 8) == 8, "msg write gives 8");
	close(msg);
	close(core);
	return failures ? 1 : 0;
}

// Takes 30 buffers and returns none.
int hoard()
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	for (int i = 0; i < 30; i++)
		check(ioctl(core, IPCM_IOC_GET_BUFF, 8) >= 0, "get buffer");
	return failures ? 1 : 0;
}

// Run with --fail-open=mem --fail-wait=anon:4 --fail-read=anon --no-buffers.
int faults()
{
	errno = 0;
	check(open(IPCM_DEV_MEM, O_RDWR) == -1 && errno == ENOENT, "mem open fails");
	int core = open(IPCM_DEV_CORE, O_RDWR);
	check(ioctl(core, IPCM_IOC_GET_BUFF, 8) == -1, "no buffer");
	int anon = open(IPCM_DEV_ANON, O_RDWR);
	pollfd pf{anon, POLLIN, 0};
	errno = 0;
	check(poll(&pf, 1, 0) == -1 && errno == EINTR, "interrupted wait");
	check(poll(&pf, 1, 2000) == 1, "read fault readable");
	uint8_t b[8];
	errno = 0;
	check(read(anon, b, 8) == -1 && errno == EIO, "read fault");
	return failures ? 1 : 0;
}

// One of the generic cases (fd_cases.hpp) on every node it is for.
int fd_case(const std::string &name)
{
	const fdcases::FdCase *c = fdcases::find_case(name);
	if (!c) {
		std::printf("no case %s\n", name.c_str());
		return 2;
	}
	fdcases::Env env;
	for (const fdcases::FdNode &n : fdcases::fd_nodes) {
		if (c->queue_only && !n.queue)
			continue;
		std::string why = c->check(n, env);
		if (!why.empty()) {
			std::printf("FAIL %s on %s: %s\n", name.c_str(), n.name, why.c_str());
			failures++;
		}
	}
	return failures ? 1 : 0;
}

// Closes every descriptor above standard error, as a daemon does at start,
// through the C library (`how` "libc": one close each, "range":
// close_range, "from": closefrom) or behind the interposer's back ("raw": the system call),
// opens a few files of its own (one dup2 aimed at the interposer's
// connection), then asks the port core.
int close_all(const std::string &how)
{
	long max = sysconf(_SC_OPEN_MAX);
	if (how == "libc")
		for (long fd = 3; fd < max; fd++)
			close(int(fd));
	else if (how == "range")
		close_range(3, ~0u, 0);
	else if (how == "from")
		closefrom(3);
	else if (how == "raw")
		syscall(SYS_close_range, 3, ~0u, 0);
	else
		return 2;
	int pipes[2];
	check(pipe(pipes) == 0, "pipe");
	// Nor is the connection's number the program's to take over.
	if (how != "raw") {
		const char *ctl = std::getenv("IPCM_SIM_FD");
		errno = 0;
		check(ctl && dup2(pipes[0], std::atoi(ctl)) == -1 && errno == EBUSY,
		      "dup2 onto the connection refused");
	}
	int core = open(IPCM_DEV_CORE, O_RDWR);
	check(core >= 0, "open core");
	if (core >= 0)
		get32(core, IPCM_IOC_POOL_ADDR);
	return failures ? 1 : 0;
}

} // namespace

// Microseconds of the wall clock.
long long wall_us()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Wait for what the companion core queued on msg, read it between two
// readings of the wall clock (printed), then pause before the next device
// call (the close): when the read is told late, it is told after "after".
int read_times()
{
	int fd = open(IPCM_DEV_MSG, O_RDWR);
	check(fd >= 0, "open msg");
	struct pollfd p = {fd, POLLIN, 0};
	check(poll(&p, 1, 10000) == 1, "message queued");
	char d[8];
	long long before = wall_us();
	ssize_t n = read(fd, d, sizeof d);
	long long after = wall_us();
	check(n == 8, "read a descriptor");
	std::printf("before %lld\nafter %lld\n", before, after);
	usleep(50000);
	close(fd);
	return failures;
}

int main(int argc, char **argv)
{
	std::string s = argc > 1 ? argv[1] : "";
	if (s == "close-all") {
		int r = close_all(argc > 2 ? argv[2] : "");
		std::printf("close-all %s\n", r == 0 ? "ok" : "failed");
		return r;
	}
	if (s == "exec-child" && argc > 4) {
		int r = exec_child(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
		std::printf("exec %s\n", r == 0 ? "ok" : "failed");
		return r;
	}
	if (s == "exec")
		return exec_self(argv[0]);
	if (s == "fd") {
		int r = fd_case(argc > 2 ? argv[2] : "");
		std::printf("fd %s\n", r == 0 ? "ok" : "failed");
		return r;
	}
	int r = s == "basic"        ? basic()
	        : s == "leak"       ? leak()
	        : s == "hoard"      ? hoard()
	        : s == "pool"       ? pool(false)
	        : s == "pool-fault" ? pool(true)
	        : s == "faults"     ? faults()
	        : s == "read-times" ? read_times()
	                            : 2;
	std::printf("%s %s\n", s.c_str(), r == 0 ? "ok" : "failed");
	// A second word ends the program another way: "abort", or a status.
	std::string then = argc > 2 ? argv[2] : "";
	std::fflush(stdout);
	if (then == "abort")
		std::abort();
	return then.empty() ? r : std::atoi(then.c_str());
}
