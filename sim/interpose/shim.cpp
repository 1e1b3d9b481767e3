// SPDX-License-Identifier: MIT
//
// The interposer: takes over open/close/ioctl/read/write and the waits for
// the five device paths and for the descriptors it handed out; everything
// else goes on to the next definition (the C library, or a sanitizer's
// interceptor in front of it).
//
// The symbols defined here must be the plain C library names, so the large
// file and 64-bit time redirections of the headers are switched off for this
// file; the 64-bit variants are defined by name below.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "interpose/backend.hpp"
#include "interpose/wire.hpp"
#include "ipcmsim/nodes.hpp"
#include "thread_annotations.hpp"

// The C library declares poll's array write-only; the wait faults read it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace
{

using ipcmsim::Backend;

constexpr int node_mem = int(ipcmsim::Node::mem);
using ipcmsim::wire::FaultPacket;

// ---------------------------------------------------------------------------
// The next definitions, found lazily. While dlsym itself runs (it may open
// files or be entered from a sanitizer's start-up), the calls go straight to
// the kernel.

__attribute__((tls_model("initial-exec"))) thread_local bool resolving;

void *next_symbol(std::atomic<void *> &slot, const char *name)
{
	void *p = slot.load(std::memory_order_acquire);
	if (p || resolving)
		return p;
	resolving = true;
	p = dlsym(RTLD_NEXT, name);
	resolving = false;
	if (p)
		slot.store(p, std::memory_order_release);
	return p;
}

#define NEXT(type, name)                                                                           \
	([]() -> type {                                                                            \
		static std::atomic<void *> slot;                                                   \
		return reinterpret_cast<type>(next_symbol(slot, name));                            \
	}())

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using close_fn = int (*)(int);
using close_range_fn = int (*)(unsigned, unsigned, int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using read_chk_fn = ssize_t (*)(int, void *, size_t, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using poll_fn = int (*)(struct pollfd *, nfds_t, int);
using poll_chk_fn = int (*)(struct pollfd *, nfds_t, int, size_t);
using ppoll_fn = int (*)(struct pollfd *, nfds_t, const void *, const sigset_t *);
using ppoll_chk_fn = int (*)(struct pollfd *, nfds_t, const void *, const sigset_t *, size_t);
using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, void *);

// ---------------------------------------------------------------------------
// Descriptors handed out: 0 = not ours, else handle << 3 | (node + 1).
static_assert(ipcmsim::node_count < 8, "a node's number fits in three bits");

inline uint32_t fd_value(uint32_t handle, int node)
{
	return handle << 3 | uint32_t(node + 1);
}

constexpr int small_fds = 4096;
std::atomic<uint32_t> table[small_fds];

// The access mode of the open (O_RDONLY, O_WRONLY, O_RDWR) a descriptor
// names, which the kernel keeps for every open file and checks before a
// driver's read or write: a node's socket itself is open for both. Kept
// beside the table as the mode + 1; 0 (not known: a descriptor above 4095,
// or one inherited across exec, whose new image is not told) counts as
// read-write.
std::atomic<uint8_t> access_table[small_fds];

constexpr int big_slots = 64;
struct BigEntry {
	int fd;
	uint32_t val;
};
// Descriptors above small_fds; big_used counts the entries in use, so that
// a lookup of one finds none without the lock.
ipcm_sync::Mutex big_mu;
BigEntry big[big_slots] IPCM_GUARDED_BY(big_mu);
std::atomic<int> big_used{0};

inline uint32_t lookup(int fd)
{
	if (fd >= 0 && fd < small_fds)
		return table[fd].load(std::memory_order_acquire);
	if (fd < 0 || big_used.load(std::memory_order_acquire) == 0)
		return 0;
	ipcm_sync::Lock l(big_mu);
	for (auto &e : big)
		if (e.val && e.fd == fd)
			return e.val;
	return 0;
}

bool remember(int fd, uint32_t v)
{
	if (fd < small_fds) {
		table[fd].store(v, std::memory_order_release);
		return true;
	}
	ipcm_sync::Lock l(big_mu);
	for (auto &e : big)
		if (!e.val) {
			e.fd = fd;
			e.val = v;
			big_used.fetch_add(1, std::memory_order_release);
			return true;
		}
	return false;
}

void forget(int fd)
{
	if (fd >= 0 && fd < small_fds) {
		table[fd].store(0, std::memory_order_release);
		access_table[fd].store(0, std::memory_order_release);
		return;
	}
	ipcm_sync::Lock l(big_mu);
	for (auto &e : big)
		if (e.val && e.fd == fd) {
			e.val = 0;
			big_used.fetch_sub(1, std::memory_order_release);
		}
}

inline int node_of(uint32_t v)
{
	return int(v & 7u) - 1;
}
inline uint32_t handle_of(uint32_t v)
{
	return v >> 3;
}

void set_access(int fd, int mode)
{
	if (fd >= 0 && fd < small_fds)
		access_table[fd].store(uint8_t((mode & O_ACCMODE) + 1), std::memory_order_release);
}

int access_of(int fd)
{
	const int a =
	    fd >= 0 && fd < small_fds ? access_table[fd].load(std::memory_order_acquire) : 0;
	return a ? a - 1 : O_RDWR;
}

// Whether another descriptor of this process still names the open file
// of v (a copy made by dup).
bool still_held(uint32_t v)
{
	for (auto &e : table)
		if (e.load(std::memory_order_acquire) == v)
			return true;
	if (big_used.load(std::memory_order_acquire) == 0)
		return false;
	ipcm_sync::Lock l(big_mu);
	for (auto &e : big)
		if (e.val == v)
			return true;
	return false;
}

// A descriptor that named the open file of v is closed (and forgotten):
// when it was this process's last one, the simulator hears of it, and
// releases the node once no process holds the open file any more.
void release(uint32_t v)
{
	if (still_held(v))
		return;
	int e = errno;
	if (Backend *b = ipcmsim::backend())
		b->close(handle_of(v));
	errno = e;
}

// A copy `to` of device descriptor `from` (which named v) was made: it
// names the same open file. Closes the copy when it cannot be kept.
int copied(int to, uint32_t v, int from)
{
	if (to < 0 || !v)
		return to;
	set_access(to, access_of(from));
	if (!remember(to, v)) {
		NEXT(close_fn, "close")(to);
		errno = EMFILE;
		return -1;
	}
	return to;
}

// The interposer's own descriptor (its connection to the runner) is not
// the program's to close or to replace.
bool reserved(int fd)
{
	return fd >= 0 && fd == ipcmsim::reserved_fd();
}

// After exec: the device descriptors the image before this one left open
// are still the simulator's, and the new image learns from the runner which
// they are (the program's end of a socket pair, known by its inode). Only a
// process that holds such a socket asks.
__attribute__((constructor(300))) void adopt_inherited()
{
	Backend *b = ipcmsim::backend();
	const int keep = ipcmsim::reserved_fd();
	if (!b || keep < 0)
		return;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return;
	const int own = dirfd(d);
	while (const dirent *e = readdir(d)) {
		char *end;
		const long fd = strtol(e->d_name, &end, 10);
		if (end == e->d_name || *end || fd == keep || fd == own || fd > INT_MAX)
			continue;
		struct stat st;
		int type = 0, domain = 0;
		socklen_t len = sizeof type;
		if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
		    getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
		    type != SOCK_SEQPACKET)
			continue;
		len = sizeof domain;
		if (getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
		    domain != AF_UNIX)
			continue;
		uint32_t handle = 0;
		const int node = b->identify(uint64_t(st.st_ino), &handle);
		// The access mode of the open before the exec is not asked for: such
		// a descriptor reads and writes.
		if (node >= 0 && node != node_mem)
			remember(int(fd), fd_value(handle, node));
	}
	closedir(d);
}

// ---------------------------------------------------------------------------
// The diverted calls.

void settle_held();

int dev_open(int node, int flags)
{
	settle_held();
	Backend *b = ipcmsim::backend();
	if (!b) {
		errno = ENOENT;
		return -1;
	}
	uint32_t handle = 0;
	int fd = b->open(node, flags, &handle);
	if (fd < 0) {
		errno = -fd;
		return -1;
	}
	set_access(fd, flags);
	if (!remember(fd, fd_value(handle, node))) {
		// More device descriptors above 4095 than the table holds.
		b->close(handle);
		NEXT(close_fn, "close")(fd);
		errno = EMFILE;
		return -1;
	}
	return fd;
}

mode_t mode_arg(int flags, va_list ap)
{
	if (flags & (O_CREAT | __O_TMPFILE))
		return mode_t(va_arg(ap, int));
	return 0;
}

ssize_t raw_read(int fd, void *buf, size_t n)
{
	if (auto f = NEXT(read_fn, "read"))
		return f(fd, buf, n);
	return syscall(SYS_read, fd, buf, n);
}

// Orders what one thread of the program did before a send or request with
// what another thread does after reading a descriptor that came of it. The
// two meet only through the driver (here: the simulator, perhaps in another
// process), which a thread checker cannot see; on the board the driver's own
// locking gives the same order.
std::atomic<uint32_t> device_order{0};

inline void device_order_release()
{
	device_order.fetch_add(1, std::memory_order_release);
}

inline void device_order_acquire()
{
	(void)device_order.load(std::memory_order_acquire);
}

// A request both: a buffer one thread returned and another takes next meets
// in the driver's accounts, which serialise the two requests.
inline void device_order_request()
{
	device_order.fetch_add(1, std::memory_order_acq_rel);
}

// True when the packet at p starts with a marker of the wire format.
inline bool is_packet(const char *p, const char (&magic)[8])
{
	return memcmp(p, magic, sizeof magic) == 0;
}

uint64_t monotonic_ns()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Reads that may be the library's uninit drain, which polls a node's
// descriptor with no timeout and reads while it is readable, then closes
// it, returning each buffer as it goes (a pool request). One thread's reads
// that each follow such a poll of that one descriptor are held back: told
// as dropped when the thread then closes it, as delivered when it does
// anything else with a node first (but a request). A poll that finds
// nothing ends the run; the next such poll begins another, so that a
// program's own polling reads, done before its uninit, are told delivered.
// (A program that reads so and closes at once is told dropped.)
struct Probe {
	int fd1;    // the descriptor + 1 (0: none)
	uint32_t v; // its lookup value
	bool ready; // the thread's last device call was such a poll finding it readable
	bool ended; // such a poll found nothing after the reads
	uint32_t reads;
	uint64_t at[ipcmsim::wire::read_ring]; // when each was taken
};
__attribute__((tls_model("initial-exec"))) thread_local Probe probe;

// Tells the reads held back, as dropped or delivered.
void settle(bool dropped)
{
	Backend *b = probe.reads ? ipcmsim::backend() : nullptr;
	for (uint32_t i = 0; b && i < probe.reads; i++)
		b->taken(handle_of(probe.v), probe.at[i], dropped);
	probe.fd1 = 0;
	probe.reads = 0;
	probe.ready = probe.ended = false;
}

// Another device call of this thread: what it held back was delivered.
void settle_held()
{
	if (probe.fd1)
		settle(false);
}

// One packet taken off the socket of device descriptor v, now.
void count_taken(uint32_t v)
{
	settle_held();
	if (Backend *b = ipcmsim::backend())
		b->taken(handle_of(v), monotonic_ns(), false);
}

// A zero-timeout poll of one node descriptor, before (`done` false) and
// after the wait, whose result is r.
void note_probe(const struct pollfd &p, int r, bool done)
{
	if (!done) {
		if (probe.fd1 && (probe.fd1 != p.fd + 1 || probe.ended))
			settle(false);
		return;
	}
	if (r == 1 && (p.revents & POLLIN)) {
		probe.fd1 = p.fd + 1;
		probe.ready = true;
	} else if (probe.reads) {
		probe.ready = false;
		probe.ended = true;
	} else {
		settle(false);
	}
}

// A read on a device descriptor: one packet. A fault packet fails the read.
// The kernel's checks of a read or a write before the driver's: the access
// mode of the open (EBADF); the driver's own: one whole descriptor at least
// (EINVAL), where the node's socket would cut a packet short.
bool reads(int fd)
{
	return access_of(fd) == O_RDONLY || access_of(fd) == O_RDWR;
}
bool writes(int fd)
{
	return access_of(fd) == O_WRONLY || access_of(fd) == O_RDWR;
}
constexpr size_t descriptor_bytes = 8;

ssize_t dev_read(int fd, void *buf, size_t n)
{
	if (!reads(fd)) {
		errno = EBADF;
		return -1;
	}
	if (n < descriptor_bytes) {
		errno = EINVAL;
		return -1;
	}
	char tmp[64];
	ssize_t r;
	bool direct = n >= sizeof tmp;
	r = raw_read(fd, direct ? buf : tmp, direct ? n : sizeof tmp);
	device_order_acquire();
	const bool held = probe.ready && probe.fd1 == fd + 1;
	probe.ready = false;
	if (r < 0)
		return r;
	if (r > 0 && held && probe.reads < ipcmsim::wire::read_ring) {
		probe.v = lookup(fd);
		probe.at[probe.reads++] = monotonic_ns();
	} else if (r > 0) {
		count_taken(lookup(fd));
	}
	const char *p = direct ? static_cast<const char *>(buf) : tmp;
	if (r == ssize_t(sizeof(FaultPacket)) && is_packet(p, ipcmsim::wire::wake_magic))
		return dev_read(fd, buf, n); // a wake packet: not for the program
	if (r == ssize_t(sizeof(FaultPacket)) && is_packet(p, ipcmsim::wire::fault_magic)) {
		FaultPacket f;
		memcpy(&f, p, sizeof f);
		errno = f.err ? f.err : EIO;
		return -1;
	}
	if (r == 8) {
		if (Backend *b = ipcmsim::backend())
			b->descriptor_read(p, node_of(lookup(fd)));
	}
	if (!direct) {
		if (size_t(r) > n)
			r = ssize_t(n);
		memcpy(buf, tmp, size_t(r));
	}
	return r;
}

// A refusal as the program sees it through the kernel: -1 with errno. A
// driver's negative result is an errno there (-16 arrives as -1, EBUSY);
// the simulator's -1 comes with the errno it gave.
ssize_t refused(ssize_t r, int err)
{
	errno = r == -1 || r < -4095 ? (err ? err : EIO) : int(-r);
	return -1;
}

ssize_t dev_write(uint32_t v, const void *buf, size_t n)
{
	settle_held();
	Backend *b = ipcmsim::backend();
	if (!b) {
		errno = EIO;
		return -1;
	}
	int err = 0;
	device_order_release();
	ssize_t r = b->write(handle_of(v), node_of(v), buf, n, &err);
	return r < 0 ? refused(r, err) : r;
}

int dev_ioctl(uint32_t v, unsigned long request, void *argp)
{
	Backend *b = ipcmsim::backend();
	if (!b) {
		errno = EIO;
		return -1;
	}
	uint32_t code = uint32_t(request);
	device_order_request();
	uint32_t size = (code >> 16) & 0x3fffu;
	uint32_t dir = code >> 30;
	unsigned char tmp[256];
	if (size > sizeof tmp) {
		errno = EINVAL;
		return -1;
	}
	void *buf = nullptr;
	if (size && argp) {
		if (dir & 1u)
			memcpy(tmp, argp, size);
		else
			memset(tmp, 0, size);
		buf = tmp;
	}
	int err = 0;
	int r = b->ioctl(handle_of(v), node_of(v), code,
	                 uint32_t(reinterpret_cast<uintptr_t>(argp)), buf, size, &err);
	if (r < 0)
		return int(refused(r, err));
	if (buf && (dir & 2u))
		memcpy(argp, tmp, size);
	return r;
}

// A descriptor of one of the four ipcm nodes (not /dev/mem).
bool node_fd(int fd)
{
	uint32_t v = lookup(fd);
	return v && node_of(v) != node_mem;
}

// 0, or the errno a wait on this descriptor fails with.
int fd_fault(int fd)
{
	uint32_t v = lookup(fd);
	if (!v || node_of(v) == node_mem)
		return 0;
	Backend *b = ipcmsim::backend();
	return b ? b->wait_fault(handle_of(v), node_of(v)) : 0;
}

// 0, or the errno a wait on this descriptor set fails with.
int pollfd_fault(const struct pollfd *fds, nfds_t n)
{
	for (nfds_t i = 0; i < n; i++)
		if (int e = fd_fault(fds[i].fd))
			return e;
	return 0;
}

int fdset_fault(int nfds, const fd_set *r, const fd_set *w, const fd_set *x)
{
	if (nfds > FD_SETSIZE)
		nfds = FD_SETSIZE;
	for (int fd = 0; fd < nfds; fd++) {
		if (!((r && FD_ISSET(fd, r)) || (w && FD_ISSET(fd, w)) || (x && FD_ISSET(fd, x))))
			continue;
		if (int e = fd_fault(fd))
			return e;
	}
	return 0;
}

// A wake packet, sent when a wait fault is injected, ends a wait that is
// already blocked so that the fault is seen; it is never read by the
// program. True when one was taken off the descriptor.
bool absorb_wake(int fd)
{
	const uint32_t v = lookup(fd);
	Backend *b = ipcmsim::backend();
	if (!v || node_of(v) == node_mem || (b && !b->wakes_possible(node_of(v))))
		return false;
	char tmp[sizeof(FaultPacket)];
	ssize_t r = recv(fd, tmp, sizeof tmp, MSG_PEEK | MSG_DONTWAIT);
	if (r != ssize_t(sizeof tmp) || !is_packet(tmp, ipcmsim::wire::wake_magic))
		return false;
	if (recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0)
		count_taken(lookup(fd));
	return true;
}

bool absorb_wakes(const struct pollfd *fds, nfds_t n)
{
	bool any = false;
	for (nfds_t i = 0; i < n; i++) {
		if ((fds[i].revents & POLLIN) && absorb_wake(fds[i].fd))
			any = true;
	}
	return any;
}

bool absorb_wakes(int nfds, const fd_set *r)
{
	if (!r)
		return false;
	if (nfds > FD_SETSIZE)
		nfds = FD_SETSIZE;
	bool any = false;
	for (int fd = 0; fd < nfds; fd++) {
		if (FD_ISSET(fd, r) && absorb_wake(fd))
			any = true;
	}
	return any;
}

int sys_ppoll(struct pollfd *fds, nfds_t n, const struct timespec *ts, const sigset_t *mask);

// Before a wait: what the interposer answered itself and has not reported
// yet goes to the simulator now when the wait would block (the program
// idles: its accounts are to be up to date meanwhile), and rides on its
// next packet otherwise. With answers to report, a look at fds without a
// wait comes first: its result when some are ready (the wait's own, then),
// else 0. Finding none, the thread lets the other threads ready on its CPU
// run first (a program's senders, whose next packet would end the wait at
// once): on a CPU shared with its senders, a reader then takes several
// packets a wake-up instead of one.
int report_before_wait(struct pollfd *fds, nfds_t n)
{
	Backend *b = ipcmsim::backend();
	if (!b || !b->reports_pending())
		return 0;
	const struct timespec now = {0, 0};
	if (fds) {
		const int r = sys_ppoll(fds, n, &now, nullptr);
		if (r > 0)
			return r;
		sched_yield();
	}
	b->report_now();
	return 0;
}

// A poll-style wait: fault check, the wait itself, and again after a wake.
template <class Wait> int poll_wait(struct pollfd *fds, nfds_t n, Wait wait)
{
	for (;;) {
		if (int e = pollfd_fault(fds, n)) {
			errno = e;
			return -1;
		}
		int r = report_before_wait(fds, n);
		if (r <= 0)
			r = wait();
		if (r <= 0 || !absorb_wakes(fds, n))
			return r;
	}
}

template <class Wait> int select_wait(int nfds, fd_set *r, fd_set *w, fd_set *x, Wait wait)
{
	settle_held();
	fd_set r0, w0, x0;
	if (r)
		r0 = *r;
	if (w)
		w0 = *w;
	if (x)
		x0 = *x;
	for (;;) {
		if (int e = fdset_fault(nfds, r, w, x)) {
			errno = e;
			return -1;
		}
		report_before_wait(nullptr, 0);
		int res = wait();
		if (res <= 0 || !absorb_wakes(nfds, r))
			return res;
		if (r)
			*r = r0;
		if (w)
			*w = w0;
		if (x)
			*x = x0;
	}
}

int sys_ppoll(struct pollfd *fds, nfds_t n, const struct timespec *ts, const sigset_t *mask)
{
	return int(syscall(SYS_ppoll, fds, n, ts, mask, _NSIG / 8));
}

// The open family. A device path is the simulator's; any other goes to the
// next definition that `next` finds, called with the arguments its name
// takes, or without one straight to the kernel, with `large` (O_LARGEFILE for
// the 64-bit names) added to the flags.
template <class Next>
int open_path(Next next, int dirfd, const char *path, int flags, mode_t mode, int large)
{
	int node = ipcmsim::node_of_path(path);
	if (node >= 0)
		return dev_open(node, flags);
	auto f = next();
	using F = decltype(f);
	if (!f)
		return int(syscall(SYS_openat, dirfd, path, flags | large, mode));
	if constexpr (std::is_same_v<F, open_fn>)
		return f(path, flags, mode);
	else if constexpr (std::is_same_v<F, open2_fn>)
		return f(path, flags);
	else if constexpr (std::is_same_v<F, openat_fn>)
		return f(dirfd, path, flags, mode);
	else {
		static_assert(std::is_same_v<F, openat2_fn>);
		return f(dirfd, path, flags);
	}
}

// The requests the kernel answers itself for any open file, before a
// driver sees them: the non-blocking, asynchronous and close-on-exec flags.
// A node's descriptor is a socket of this process, so the kernel answers
// them for it as it would for the device.
bool generic_request(unsigned long request)
{
	switch (uint32_t(request)) {
	case FIONBIO:
	case FIOASYNC:
	case FIOCLEX:
	case FIONCLEX:
		return true;
	}
	return false;
}

// fstat of a device descriptor: a character device, as the node is on the
// board (the misc devices' major number, a minor number a node; /dev/mem
// 1:1), where the kernel would say socket (a node) or regular file (the
// memory, a memfd).
constexpr unsigned misc_major = 10, first_minor = 240;

template <class Stat> void as_device(uint32_t v, Stat *st)
{
	const int node = node_of(v);
	if (node == node_mem) {
		st->st_mode = S_IFCHR | 0640;
		st->st_rdev = makedev(1, 1);
	} else {
		st->st_mode = S_IFCHR | 0660;
		st->st_rdev = makedev(misc_major, first_minor + unsigned(node));
	}
	st->st_size = 0;
	st->st_blocks = 0;
}

// A call of the fstat family (next, or the system call when there is no
// next definition), its answer for a device descriptor made the device's.
template <class Stat, class Next> int fstat_fd(Next next, int fd, Stat *st)
{
	auto f = next();
	int r = f ? f(fd, st) : int(syscall(SYS_fstat, fd, st));
	if (r == 0)
		if (uint32_t v = lookup(fd))
			as_device(v, st);
	return r;
}

// fstatat of the descriptor itself (an empty path with AT_EMPTY_PATH).
template <class Stat, class Next>
int fstatat_fd(Next next, int fd, const char *path, Stat *st, int flags)
{
	auto f = next();
	if (!f) {
		errno = ENOSYS;
		return -1;
	}
	int r = f(fd, path, st, flags);
	if (r == 0 && path && !*path && (flags & AT_EMPTY_PATH))
		if (uint32_t v = lookup(fd))
			as_device(v, st);
	return r;
}

// The ioctl names: a device descriptor's request is the simulator's, any
// other goes to the next definition that `next` finds, or to the kernel.
template <class Next> int ioctl_fd(Next next, int fd, unsigned long request, void *argp)
{
	uint32_t v = lookup(fd);
	if (v && node_of(v) != node_mem && !generic_request(request))
		return dev_ioctl(v, request, argp);
	// /dev/mem has no requests of its own; the memory file that stands in
	// for it must not answer any either (nor qemu-user refuse them as
	// unknown with ENOSYS).
	if (v && !generic_request(request)) {
		errno = ENOTTY;
		return -1;
	}
	if (auto f = next())
		return f(fd, request, argp);
	return int(syscall(SYS_ioctl, fd, request, argp));
}

template <class Next> int fcntl_fd(Next next, int fd, int cmd, void *arg)
{
	int r;
	if (auto f = next())
		r = f(fd, cmd, arg);
	else
		r = int(syscall(SYS_fcntl, fd, cmd, arg));
	if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
		return copied(r, lookup(fd), fd);
	// The node's socket is open for both: the open file's own access mode.
	if (cmd == F_GETFL && r >= 0)
		if (uint32_t v = lookup(fd); v && node_of(v) != node_mem)
			r = (r & ~O_ACCMODE) | access_of(fd);
	return r;
}

// dup2 and dup3: the descriptor `to` named before is closed by the copy.
template <class Next> int dup_onto(Next next, int from, int to)
{
	if (reserved(to) && from != to) {
		errno = EBUSY;
		return -1;
	}
	uint32_t v = lookup(from), was = lookup(to);
	int r = next();
	if (r < 0 || from == to)
		return r;
	if (was)
		forget(to);
	r = copied(r, v, from);
	if (was)
		release(was);
	return r;
}

} // namespace

// Keeps this object in a link that names only the simulator's API.
extern "C" {
int ipcmsim_shim_anchor;

int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_path([] { return NEXT(open_fn, "open"); }, AT_FDCWD, path, flags, mode, 0);
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_path([] { return NEXT(open_fn, "open64"); }, AT_FDCWD, path, flags, mode,
	                 O_LARGEFILE);
}

int __open_2(const char *path, int flags)
{
	return open_path([] { return NEXT(open2_fn, "__open_2"); }, AT_FDCWD, path, flags, 0, 0);
}

int __open64_2(const char *path, int flags)
{
	return open_path([] { return NEXT(open2_fn, "__open64_2"); }, AT_FDCWD, path, flags, 0,
	                 O_LARGEFILE);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_path([] { return NEXT(openat_fn, "openat"); }, dirfd, path, flags, mode, 0);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return open_path([] { return NEXT(openat_fn, "openat64"); }, dirfd, path, flags, mode,
	                 O_LARGEFILE);
}

int __openat_2(int dirfd, const char *path, int flags)
{
	return open_path([] { return NEXT(openat2_fn, "__openat_2"); }, dirfd, path, flags, 0, 0);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
	return open_path([] { return NEXT(openat2_fn, "__openat64_2"); }, dirfd, path, flags, 0,
	                 O_LARGEFILE);
}

int close(int fd)
{
	if (reserved(fd)) {
		errno = EBADF;
		return -1;
	}
	uint32_t v = lookup(fd);
	if (v) {
		// What this thread's polling reads took just before: the drain.
		if (probe.reads)
			settle(probe.fd1 == fd + 1);
		settle_held();
		forget(fd);
	}
	int r;
	if (auto f = NEXT(close_fn, "close"))
		r = f(fd);
	else
		r = int(syscall(SYS_close, fd));
	if (v)
		release(v);
	return r;
}

int close_range(unsigned first, unsigned last, int flags) noexcept
{
	auto next = [](unsigned a, unsigned b, int fl) {
		if (auto f = NEXT(close_range_fn, "close_range"))
			return f(a, b, fl);
		return int(syscall(SYS_close_range, a, b, fl));
	};
	if (first > last) {
		errno = EINVAL;
		return -1;
	}
	int keep = ipcmsim::reserved_fd();
	int r;
	if (keep >= 0 && unsigned(keep) >= first && unsigned(keep) <= last) {
		r = 0;
		if (unsigned(keep) > first)
			r = next(first, unsigned(keep) - 1, flags);
		if (r == 0 && unsigned(keep) < last)
			r = next(unsigned(keep) + 1, last, flags);
	} else {
		r = next(first, last, flags);
	}
	if (r != 0 || (flags & CLOSE_RANGE_CLOEXEC))
		return r;
	for (unsigned fd = first; fd <= last && fd < unsigned(small_fds); fd++)
		if (uint32_t v = table[fd].load(std::memory_order_acquire)) {
			forget(int(fd));
			release(v);
		}
	if (big_used.load(std::memory_order_acquire)) {
		for (int i = 0; i < big_slots; i++) {
			int fd;
			uint32_t v;
			{
				ipcm_sync::Lock l(big_mu);
				fd = big[i].fd;
				v = big[i].val;
			}
			if (v && unsigned(fd) >= first && unsigned(fd) <= last) {
				forget(fd);
				release(v);
			}
		}
	}
	return r;
}

// Closes every descriptor from lowfd up, as close_range does (the C
// library's own goes past the interposer).
void closefrom(int lowfd) noexcept
{
	if (lowfd < 0)
		lowfd = 0;
	if (close_range(unsigned(lowfd), ~0u, 0) == 0)
		return;
	int keep = ipcmsim::reserved_fd();
	for (int fd = lowfd, max = int(sysconf(_SC_OPEN_MAX)); fd < max; fd++)
		if (fd != keep)
			close(fd);
}

int dup(int fd) noexcept
{
	int r;
	if (auto f = NEXT(dup_fn, "dup"))
		r = f(fd);
	else
		r = int(syscall(SYS_dup, fd));
	return copied(r, lookup(fd), fd);
}

int dup2(int from, int to) noexcept
{
	return dup_onto(
	    [&] {
		    if (auto f = NEXT(dup2_fn, "dup2"))
			    return f(from, to);
		    if (from == to)
			    return fcntl(from, F_GETFD) < 0 ? -1 : to;
		    return int(syscall(SYS_dup3, from, to, 0));
	    },
	    from, to);
}

int dup3(int from, int to, int flags) noexcept
{
	return dup_onto(
	    [&] {
		    if (auto f = NEXT(dup3_fn, "dup3"))
			    return f(from, to, flags);
		    return int(syscall(SYS_dup3, from, to, flags));
	    },
	    from, to);
}

int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *argp = va_arg(ap, void *);
	va_end(ap);
	return ioctl_fd([] { return NEXT(ioctl_fn, "ioctl"); }, fd, request, argp);
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
// 32-bit programs built with 64-bit time call this one.
int __ioctl_time64(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *argp = va_arg(ap, void *);
	va_end(ap);
	return ioctl_fd([] { return NEXT(ioctl_fn, "__ioctl_time64"); }, fd, request, argp);
}
#endif

// The fcntl names: a copy of a device descriptor names the same open file;
// the rest is the kernel's (the flags of a node's socket are the node's).
int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return fcntl_fd([] { return NEXT(fcntl_fn, "fcntl"); }, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return fcntl_fd([] { return NEXT(fcntl_fn, "fcntl64"); }, fd, cmd, arg);
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
int __fcntl_time64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return fcntl_fd([] { return NEXT(fcntl_fn, "__fcntl_time64"); }, fd, cmd, arg);
}
#endif

int fstat(int fd, struct stat *st) noexcept
{
	using F = int (*)(int, struct stat *);
	return fstat_fd([] { return NEXT(F, "fstat"); }, fd, st);
}

int fstat64(int fd, struct stat64 *st) noexcept
{
	using F = int (*)(int, struct stat64 *);
	return fstat_fd([] { return NEXT(F, "fstat64"); }, fd, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) noexcept
{
	using F = int (*)(int, const char *, struct stat *, int);
	return fstatat_fd([] { return NEXT(F, "fstatat"); }, dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) noexcept
{
	using F = int (*)(int, const char *, struct stat64 *, int);
	return fstatat_fd([] { return NEXT(F, "fstatat64"); }, dirfd, path, st, flags);
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
// The record of the 64-bit-time names (a program built with _TIME_BITS=64):
// only its fields before the times are touched here, and those do not
// depend on the time's size.
struct stat_time64 {
#include <bits/struct_stat_time64_helper.h>
};

int __fstat64_time64(int fd, struct stat_time64 *st)
{
	using F = int (*)(int, struct stat_time64 *);
	return fstat_fd([] { return NEXT(F, "__fstat64_time64"); }, fd, st);
}

int __fstatat64_time64(int dirfd, const char *path, struct stat_time64 *st, int flags)
{
	using F = int (*)(int, const char *, struct stat_time64 *, int);
	return fstatat_fd([] { return NEXT(F, "__fstatat64_time64"); }, dirfd, path, st, flags);
}
#endif

ssize_t read(int fd, void *buf, size_t n)
{
	if (node_fd(fd))
		return dev_read(fd, buf, n);
	return raw_read(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
	if (node_fd(fd) && n <= buflen)
		return dev_read(fd, buf, n);
	if (auto f = NEXT(read_chk_fn, "__read_chk"))
		return f(fd, buf, n, buflen);
	return raw_read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	uint32_t v = lookup(fd);
	if (v && node_of(v) != node_mem) {
		if (!writes(fd)) {
			errno = EBADF;
			return -1;
		}
		return dev_write(v, buf, n);
	}
	if (auto f = NEXT(write_fn, "write"))
		return f(fd, buf, n);
	return syscall(SYS_write, fd, buf, n);
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
	const bool probing = n == 1 && timeout == 0 && node_fd(fds[0].fd);
	if (probing)
		note_probe(fds[0], 0, false);
	else
		settle_held();
	int r = poll_wait(fds, n, [&] {
		if (auto f = NEXT(poll_fn, "poll"))
			return f(fds, n, timeout);
		struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
		return sys_ppoll(fds, n, timeout < 0 ? nullptr : &ts, nullptr);
	});
	if (probing)
		note_probe(fds[0], r, true);
	return r;
}

int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fdslen)
{
	if (fdslen / sizeof *fds < n)
		abort();
	return poll(fds, n, timeout);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *ts, const sigset_t *mask)
{
	settle_held();
	return poll_wait(fds, n, [&] {
		if (auto f = NEXT(ppoll_fn, "ppoll"))
			return f(fds, n, ts, mask);
		return sys_ppoll(fds, n, ts, mask);
	});
}

int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *ts, const sigset_t *mask,
                size_t fdslen)
{
	if (fdslen / sizeof *fds < n)
		abort();
	return ppoll(fds, n, ts, mask);
}

int select(int nfds, fd_set *r, fd_set *w, fd_set *x, struct timeval *tv)
{
	return select_wait(nfds, r, w, x, [&] {
		if (auto f = NEXT(select_fn, "select"))
			return f(nfds, r, w, x, tv);
		errno = ENOSYS;
		return -1;
	});
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
int __ppoll64(struct pollfd *fds, nfds_t n, const void *ts, const sigset_t *mask)
{
	settle_held();
	return poll_wait(fds, n, [&] {
		if (auto f = NEXT(ppoll_fn, "__ppoll64"))
			return f(fds, n, ts, mask);
		errno = ENOSYS;
		return -1;
	});
}

int __select64(int nfds, fd_set *r, fd_set *w, fd_set *x, void *tv)
{
	return select_wait(nfds, r, w, x, [&] {
		if (auto f = NEXT(select_fn, "__select64"))
			return f(nfds, r, w, x, tv);
		errno = ENOSYS;
		return -1;
	});
}
#endif
} // extern "C"
