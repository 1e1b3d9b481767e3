// SPDX-License-Identifier: MIT
//
// The cases of fd_cases.hpp.
#include "fd_cases.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

} // namespace

const FdCase fd_cases[] = {
    {"fionbio", fionbio, false},
    {"fioclex", fioclex, false},
    {"fioasync", fioasync, false},
    {"nonblock_open", nonblock_open, true},
    {"nonblock_setfl", nonblock_setfl, true},
    {"nonblock_fionbio", nonblock_fionbio, true},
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
