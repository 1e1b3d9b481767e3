// SPDX-License-Identifier: MIT
//
// The cases of fd_cases.hpp.
#include "fd_cases.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ipcm_driver.h"

namespace fdcases
{

const FdNode fd_nodes[5] = {
    {"core", IPCM_DEV_CORE, false, false}, {"ipcm", IPCM_DEV_MSG, true, false},
    {"sys", IPCM_DEV_SYS, false, false},   {"anon", IPCM_DEV_ANON, true, false},
    {"mem", IPCM_DEV_MEM, false, true},
};

namespace
{

std::string failed(const char *what)
{
	return std::string(what) + " (errno " + std::to_string(errno) + " " + std::strerror(errno) +
	       ")";
}

// Closes the descriptor at the end of a case.
struct Fd {
	int fd;
	~Fd()
	{
		if (fd >= 0)
			::close(fd);
	}
};

bool flag(int fd, int get, int bit)
{
	int f = fcntl(fd, get);
	return f >= 0 && (f & bit);
}

// An ioctl of the kernel's own that sets a flag and clears it again.
std::string toggled(int fd, unsigned long on, unsigned long off, int get, int bit)
{
	if (ioctl(fd, on) != 0)
		return failed("set request");
	if (!flag(fd, get, bit))
		return "flag not set by the request";
	if (ioctl(fd, off) != 0)
		return failed("clear request");
	if (flag(fd, get, bit))
		return "flag not cleared by the request";
	return "";
}

std::string fionbio(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	int on = 1, off = 0;
	if (ioctl(d.fd, FIONBIO, &on) != 0)
		return failed("FIONBIO on");
	if (!flag(d.fd, F_GETFL, O_NONBLOCK))
		return "FIONBIO on: O_NONBLOCK not set";
	if (ioctl(d.fd, FIONBIO, &off) != 0)
		return failed("FIONBIO off");
	if (flag(d.fd, F_GETFL, O_NONBLOCK))
		return "FIONBIO off: O_NONBLOCK still set";
	return "";
}

std::string fioclex(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	return toggled(d.fd, FIOCLEX, FIONCLEX, F_GETFD, FD_CLOEXEC);
}

// The driver's nodes take asynchronous notice; /dev/mem has none, and the
// kernel refuses the request for it.
std::string fioasync(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	int on = 1, off = 0;
	errno = 0;
	int r = ioctl(d.fd, FIOASYNC, &on);
	if (n.mem)
		return r == -1 && errno == ENOTTY ? "" : failed("FIOASYNC on /dev/mem not refused");
	if (r != 0)
		return failed("FIOASYNC on");
	if (!flag(d.fd, F_GETFL, O_ASYNC))
		return "FIOASYNC on: O_ASYNC not set";
	if (ioctl(d.fd, FIOASYNC, &off) != 0 || flag(d.fd, F_GETFL, O_ASYNC))
		return failed("FIOASYNC off");
	return "";
}

// A read with nothing queued on a non-blocking descriptor, however it was
// made so.
std::string empty_read(int fd)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, 0) != 0)
		return "readable with nothing queued";
	unsigned char b[8];
	errno = 0;
	if (read(fd, b, sizeof b) != -1 || errno != EAGAIN)
		return failed("read with nothing queued: not EAGAIN");
	return "";
}

std::string nonblock_open(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR | O_NONBLOCK)};
	if (d.fd < 0)
		return failed("open");
	if (!flag(d.fd, F_GETFL, O_NONBLOCK))
		return "O_NONBLOCK of the open not kept";
	return empty_read(d.fd);
}

std::string nonblock_setfl(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	if (fcntl(d.fd, F_SETFL, fcntl(d.fd, F_GETFL) | O_NONBLOCK) != 0)
		return failed("F_SETFL");
	return empty_read(d.fd);
}

std::string nonblock_fionbio(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	int on = 1;
	if (ioctl(d.fd, FIONBIO, &on) != 0)
		return failed("FIONBIO");
	return empty_read(d.fd);
}

// Whether the node behind fd answers a call of its own: a request, a
// descriptor written, a mapping.
bool answers(int fd, const FdNode &n)
{
	if (n.mem) {
		void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
		if (m == MAP_FAILED)
			return false;
		munmap(m, 4096);
		return true;
	}
	if (n.path == std::string(IPCM_DEV_CORE)) {
		uint32_t v = 0;
		return ioctl(fd, IPCM_IOC_POOL_ADDR, &v) == 0 && v != 0;
	}
	if (n.path == std::string(IPCM_DEV_SYS)) {
		unsigned char reply[8] = {};
		return ioctl(fd, IPCM_IOC_SYS_LOG, reply) == 0;
	}
	// A parameter to port 3: 8 bytes taken on the message node, 0 on the
	// anonymous one, as the driver answers.
	unsigned char d[8] = {3, 1, 0, 0, 0x2a, 0, 0, 0};
	return write(fd, d, sizeof d) == (n.queue && n.path == std::string(IPCM_DEV_MSG) ? 8 : 0);
}

// "" when the simulator counts `want` descriptors of n open (or cannot be
// asked).
std::string counted(const FdNode &n, const Env &env, int want, const char *when)
{
	if (!env.open_count)
		return "";
	int c = env.open_count(n);
	if (c == want)
		return "";
	return std::string(when) + ": " + std::to_string(c) + " open, expected " +
	       std::to_string(want);
}

// The ways of copying a descriptor: the copy, or -1.
struct CopyWay {
	const char *name;
	bool cloexec; // the copy is close-on-exec
	int (*make)(int fd, int spare);
};
const CopyWay copy_ways[] = {
    {"dup", false, [](int fd, int) { return dup(fd); }},
    {"dup2", false, [](int fd, int spare) { return dup2(fd, spare); }},
    {"dup3 O_CLOEXEC", true, [](int fd, int spare) { return dup3(fd, spare, O_CLOEXEC); }},
    {"F_DUPFD", false, [](int fd, int) { return fcntl(fd, F_DUPFD, 10); }},
    {"F_DUPFD_CLOEXEC", true, [](int fd, int) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }},
};

// A copy names the same open file: it answers, shares the file's flags,
// keeps the node open when the original is closed; the node is released
// with the last of them.
std::string copies(const FdNode &n, const Env &env)
{
	for (const CopyWay &w : copy_ways) {
		std::string at = std::string(w.name) + ": ";
		int o = open(n.path, O_RDWR);
		// A number in use for something else, which dup2 and dup3 take over.
		int spare = open("/dev/null", O_RDONLY);
		if (o < 0 || spare < 0)
			return at + failed("open");
		int c = w.make(o, spare);
		if (c < 0)
			return at + failed("copy");
		if (c != spare)
			close(spare);
		if (!answers(c, n))
			return at + failed("the copy does not answer");
		if (flag(c, F_GETFD, FD_CLOEXEC) != w.cloexec)
			return at + "close-on-exec of the copy is wrong";
		int on = 1, off = 0;
		if (ioctl(c, FIONBIO, &on) != 0 || !flag(o, F_GETFL, O_NONBLOCK) ||
		    ioctl(o, FIONBIO, &off) != 0 || flag(c, F_GETFL, O_NONBLOCK))
			return at + "the copy's file status flags are not the original's";
		std::string why = counted(n, env, 1, "both open");
		close(o);
		if (why.empty() && !answers(c, n))
			why = failed("the copy does not answer once the original is closed");
		if (why.empty())
			why = counted(n, env, 1, "the original closed");
		close(c);
		if (why.empty())
			why = counted(n, env, 0, "both closed");
		if (!why.empty())
			return at + why;
	}
	return "";
}

// dup2 onto a descriptor of the node closes the open file it named.
std::string dup2_onto_node(const FdNode &n, const Env &env)
{
	int a = open(n.path, O_RDWR), b = open(n.path, O_RDWR);
	if (a < 0 || b < 0)
		return failed("open");
	std::string why = counted(n, env, 2, "two opens");
	if (dup2(a, b) != b)
		return failed("dup2");
	if (why.empty())
		why = counted(n, env, 1, "dup2 onto the second");
	if (why.empty() && !answers(b, n))
		why = failed("the copy does not answer");
	close(a);
	if (why.empty() && !answers(b, n))
		why = failed("the copy does not answer once the original is closed");
	close(b);
	if (why.empty())
		why = counted(n, env, 0, "both closed");
	return why;
}

// A descriptor inherited across fork: the child's close leaves the
// parent's open file alone and the parent's close the child's; a driver
// node is released when the last process closes it. (The simulator counts
// /dev/mem's descriptors in each process apart: nothing of the memory
// device's depends on the count.)
std::string forked(const FdNode &n, const Env &given)
{
	Env env = given;
	if (n.mem)
		env.open_count = nullptr;
	int o = open(n.path, O_RDWR);
	int go[2];
	if (o < 0 || pipe(go) != 0)
		return failed("open");
	pid_t first = fork();
	if (first == 0) {
		close(o);
		_exit(0);
	}
	int st = 0;
	waitpid(first, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		return "the first child failed";
	if (!answers(o, n))
		return failed("the parent's descriptor does not answer after the child's close");
	std::string why = counted(n, env, 1, "after the first child's close");
	// The second child keeps its copy until the parent has closed its own.
	pid_t second = fork();
	if (second == 0) {
		close(go[1]);
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(3);
		bool ok = answers(o, n);
		close(o);
		_exit(ok ? 0 : 1);
	}
	close(go[0]);
	close(o);
	if (why.empty())
		why = counted(n, env, 1, "closed by the parent, held by the child");
	if (write(go[1], "x", 1) != 1)
		return failed("pipe");
	close(go[1]);
	waitpid(second, &st, 0);
	if (why.empty() && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
		why = "the child's descriptor does not answer after the parent's close";
	if (why.empty())
		why = counted(n, env, 0, "closed by both");
	return why;
}

// Across exec: a close-on-exec descriptor is gone, another one stays (as
// the shell started by exec finds them).
std::string exec_kept(const FdNode &n, const Env &env)
{
	int gone = open(n.path, O_RDWR | O_CLOEXEC), kept = open(n.path, O_RDWR);
	if (gone < 0 || kept < 0)
		return failed("open");
	if (!flag(gone, F_GETFD, FD_CLOEXEC) || flag(kept, F_GETFD, FD_CLOEXEC))
		return "O_CLOEXEC of the open not kept";
	std::string script = "[ ! -e /proc/self/fd/" + std::to_string(gone) +
	                     " ] && [ -e /proc/self/fd/" + std::to_string(kept) + " ]";
	pid_t p = fork();
	if (p == 0) {
		execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
		_exit(4);
	}
	int st = 0;
	waitpid(p, &st, 0);
	std::string why;
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		why = "after exec: status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
	if (why.empty() && !(answers(gone, n) && answers(kept, n)))
		why = failed("the parent's descriptors do not answer after the child's exec");
	close(gone);
	close(kept);
	if (why.empty())
		why = counted(n, env, 0, "closed after the exec'd child ended");
	return why;
}

// fstat of a node's descriptor: a character device, as ls and the event
// loops that ask (libuv's handle guess) see it; each node a device number
// of its own.
std::string char_device(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	struct stat st;
	if (fstat(d.fd, &st) != 0)
		return failed("fstat");
	if (!S_ISCHR(st.st_mode))
		return "fstat: not a character device (mode " +
		       std::to_string(st.st_mode & S_IFMT) + ")";
	if (st.st_rdev == 0)
		return "fstat: no device number";
	for (const FdNode &other : fd_nodes) {
		if (&other == &n)
			continue;
		Fd o{open(other.path, O_RDWR)};
		struct stat ost;
		if (o.fd >= 0 && fstat(o.fd, &ost) == 0 && ost.st_rdev == st.st_rdev)
			return std::string("the same device number as ") + other.path;
	}
	return "";
}

// The access mode of the open: F_GETFL gives it back, and the kernel
// refuses a read of a write-only descriptor and a write of a read-only one
// (EBADF) before the driver sees either.
std::string access_mode(const FdNode &n, const Env &)
{
	if (n.mem)
		return "";
	struct Mode {
		int flags;
		bool reads, writes;
	};
	for (Mode m : {Mode{O_RDONLY, true, false}, Mode{O_WRONLY, false, true}}) {
		Fd d{open(n.path, m.flags | O_NONBLOCK)};
		if (d.fd < 0)
			return failed("open");
		int fl = fcntl(d.fd, F_GETFL);
		if (fl < 0 || (fl & O_ACCMODE) != m.flags)
			return "F_GETFL: access mode " + std::to_string(fl & O_ACCMODE) +
			       ", opened " + std::to_string(m.flags);
		unsigned char b[8] = {3, 1, 0, 0, 0x2a, 0, 0, 0};
		errno = 0;
		if (!m.reads && (read(d.fd, b, sizeof b) != -1 || errno != EBADF))
			return failed("read of a write-only descriptor not refused with EBADF");
		errno = 0;
		if (!m.writes && (write(d.fd, b, sizeof b) != -1 || errno != EBADF))
			return failed("write of a read-only descriptor not refused with EBADF");
	}
	return "";
}

// The nodes are streams of descriptors: no file position to move, none to
// read at (ESPIPE). /dev/mem has positions.
std::string no_position(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR | O_NONBLOCK)};
	if (d.fd < 0)
		return failed("open");
	errno = 0;
	off_t r = lseek(d.fd, 0, SEEK_SET);
	if (n.mem)
		return r == 0 ? "" : failed("lseek on /dev/mem");
	if (r != -1 || errno != ESPIPE)
		return failed("lseek not refused with ESPIPE");
	unsigned char b[8];
	errno = 0;
	if (pread(d.fd, b, sizeof b, 0) != -1 || errno != ESPIPE)
		return failed("pread not refused with ESPIPE");
	errno = 0;
	if (pwrite(d.fd, b, sizeof b, 0) != -1 || errno != ESPIPE)
		return failed("pwrite not refused with ESPIPE");
	return "";
}

// A request the node does not know is refused with ENOTTY (what the kernel
// answers for a file without the request); a terminal's request too, so
// isatty() says no.
std::string unknown_request(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	errno = 0;
	if (ioctl(d.fd, 0x49ffu, 0) != -1 || errno != ENOTTY)
		return failed("an unknown request not refused with ENOTTY");
	struct termios t;
	errno = 0;
	if (tcgetattr(d.fd, &t) != -1 || errno != ENOTTY)
		return failed("a terminal's request not refused with ENOTTY");
	if (isatty(d.fd))
		return "isatty says yes";
	return "";
}

// Only /dev/mem maps; a driver node has nothing to map (ENODEV).
std::string node_mmap(const FdNode &n, const Env &)
{
	if (n.mem)
		return "";
	Fd d{open(n.path, O_RDWR)};
	if (d.fd < 0)
		return failed("open");
	errno = 0;
	void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, d.fd, 0);
	if (m != MAP_FAILED) {
		munmap(m, 4096);
		return "a driver node maps";
	}
	return errno == ENODEV ? "" : failed("mmap not refused with ENODEV");
}

// Exactly one 8-byte descriptor a read and a write: a shorter buffer is
// refused (EINVAL) and takes nothing from the queue.
std::string short_buffer(const FdNode &n, const Env &)
{
	Fd d{open(n.path, O_RDWR | O_NONBLOCK)};
	if (d.fd < 0)
		return failed("open");
	unsigned char b[8] = {3, 1, 0, 0, 0x2a, 0, 0, 0};
	errno = 0;
	if (write(d.fd, b, 4) != -1 || errno != EINVAL)
		return failed("a 4-byte write not refused with EINVAL");
	errno = 0;
	if (read(d.fd, b, 4) != -1 || errno != EINVAL)
		return failed("a 4-byte read not refused with EINVAL");
	return "";
}

} // namespace

const FdCase fd_cases[] = {
    {"fionbio", fionbio, false},
    {"fioclex", fioclex, false},
    {"fioasync", fioasync, false},
    {"nonblock_open", nonblock_open, true},
    {"nonblock_setfl", nonblock_setfl, true},
    {"nonblock_fionbio", nonblock_fionbio, true},
    {"copies", copies, false},
    {"dup2_onto_node", dup2_onto_node, false},
    {"fork", forked, false},
    {"exec", exec_kept, false},
    {"char_device", char_device, false},
    {"access_mode", access_mode, false},
    {"no_position", no_position, false},
    {"unknown_request", unknown_request, false},
    {"node_mmap", node_mmap, false},
    {"short_buffer", short_buffer, true},
};
const int fd_case_count = int(sizeof fd_cases / sizeof fd_cases[0]);

const FdCase *find_case(const std::string &name)
{
	for (const FdCase &c : fd_cases)
		if (name == c.name)
			return &c;
	return nullptr;
}

} // namespace fdcases
