// SPDX-License-Identifier: MIT
//
// What the interposer needs from whatever serves the device calls: the
// engine in this process, or a simulator process behind a control socket.
#ifndef IPCM_SIM_INTERPOSE_BACKEND_HPP
#define IPCM_SIM_INTERPOSE_BACKEND_HPP

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace ipcmsim
{

class Backend
{
public:
	// Open node n (0..4): the program's new descriptor and *handle, or
	// -errno.
	virtual int open(int node, int flags, uint32_t *handle) = 0;
	virtual void close(uint32_t handle) = 0;
	// A descriptor the program inherited across exec, a socket with this
	// inode: the node it is open on, with *handle set, or -1 when it is
	// none of the simulator's.
	virtual int identify(uint64_t ino, uint32_t *handle) = 0;
	// A request on a descriptor of `node`. buf holds size bytes: the
	// in-part on entry, the out-part on return. The result, or -1 with
	// *err set.
	virtual int ioctl(uint32_t handle, int node, uint32_t code, uint32_t arg, void *buf,
	                  uint32_t size, int *err) = 0;
	// A write on a descriptor of `node`.
	virtual ssize_t write(uint32_t handle, int node, const void *buf, size_t len, int *err) = 0;
	// Before a wait on a descriptor of `node`: 0, or the errno the wait
	// fails with.
	virtual int wait_fault(uint32_t handle, int node) = 0;
	// Whether a wake packet (sent as a wait fault is planned) may be on
	// the socket of a descriptor of `node`: false only when no wait fault
	// was ever planned for it.
	virtual bool wakes_possible(int node) = 0;
	// The program took one more packet off the socket of this handle, at
	// `at_ns` (CLOCK_MONOTONIC); `dropped`: the library's uninit drain took
	// it, unseen.
	virtual void taken(uint32_t handle, uint64_t at_ns, bool dropped) = 0;
	// The program read these 8 bytes, a descriptor, off node `node`.
	virtual void descriptor_read(const void *, int) {}
	// Whether answers given in the program wait to be reported to the
	// simulator, and their report, sent now: before a wait that blocks.
	virtual bool reports_pending() { return false; }
	virtual void report_now() {}

protected:
	~Backend() = default;
};

// Defined by the backend linked with the interposer. May return null (the
// device paths then fail with ENOENT).
Backend *backend();

// The interposer's own descriptor (its connection to the simulator), which
// the program may neither close nor replace; -1 when there is none.
int reserved_fd();

} // namespace ipcmsim

#endif // IPCM_SIM_INTERPOSE_BACKEND_HPP
