// SPDX-License-Identifier: MIT
//
// The in-process backend of the interposer: the device calls are served by
// the engine of the active Simulator of this process.
#include <cerrno>

#include "engine/engine.hpp"
#include "interpose/backend.hpp"

namespace ipcmsim
{

namespace
{

class Inproc final : public Backend
{
public:
	int open(int node, int flags, uint32_t *handle) override
	{
		ActiveEngine e;
		if (!e)
			return -ENOENT;
		int fd = -1;
		int h = e->open_node(Node(node), flags, &fd);
		if (h < 0)
			return h;
		*handle = uint32_t(h);
		return fd;
	}
	void close(uint32_t handle) override
	{
		if (ActiveEngine e; e)
			e->close_node(handle);
	}
	int identify(uint64_t, uint32_t *) override
	{
		return -1; // no exec keeps the simulator of this process
	}
	int ioctl(uint32_t handle, int, uint32_t code, uint32_t arg, void *buf, uint32_t size,
	          int *err) override
	{
		ActiveEngine e;
		if (!e) {
			*err = EIO;
			return -1;
		}
		return e->ioctl(handle, code, arg, buf, size, err);
	}
	ssize_t write(uint32_t handle, int, const void *buf, size_t len, int *err) override
	{
		ActiveEngine e;
		if (!e) {
			*err = EIO;
			return -1;
		}
		return ssize_t(e->write(handle, buf, len, err));
	}
	void taken(uint32_t handle, uint64_t at_ns, bool dropped) override
	{
		const uint64_t stamp = (at_ns & ~uint64_t(1)) | (dropped ? 1 : 0);
		if (ActiveEngine e; e)
			e->taken(handle, 1, &stamp);
	}
	int wait_fault(uint32_t handle, int) override
	{
		ActiveEngine e;
		return e ? e->wait_fault(handle) : 0;
	}
	bool wakes_possible(int) override
	{
		ActiveEngine e;
		return !e || e->waits_faulted();
	}
};

} // namespace

Backend *backend()
{
	static Inproc b;
	return &b;
}

int reserved_fd()
{
	return -1;
}

} // namespace ipcmsim
