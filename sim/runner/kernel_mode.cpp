// SPDX-License-Identifier: MIT
//
// The twin's server node and the layout in its region.
#include "runner/kernel_mode.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "interpose/twin.hpp"

namespace ipcmsim::runner
{

namespace
{

bool inside(uint64_t addr, uint64_t len, const KernelTwin &t)
{
	return addr >= t.base && addr + len <= t.base + t.size;
}

} // namespace

KernelTwin open_kernel_twin(Options &o)
{
	KernelTwin t;
	if (!o.kernel)
		return t;
	// A wait in the kernel ends with readiness, never with an errno; and
	// /dev/mem is the kernel's own.
	for (const PlannedFault &f : o.faults) {
		if (f.kind == Fault::wait)
			die("--fail-wait is not served under --kernel: a wait on a node of the "
			    "kernel cannot fail");
		if (f.kind == Fault::open && f.target == uint32_t(Node::mem))
			die("--fail-open=mem is not served under --kernel: /dev/mem is the "
			    "kernel's");
	}
	TwinRegion r;
	t.fd = twin_open(&r);
	if (t.fd < 0) {
		const int err = -t.fd;
		if (err == ENOENT || err == ENXIO || err == ENODEV)
			die("--kernel: %s is missing: load the driver's twin first (insmod "
			    "ipcm_twin.ko, or modprobe ipcm_twin from ipcm-twin-dkms; "
			    "docs/kernel.md)",
			    twin_path());
		if (err == EBUSY)
			die("--kernel: %s is held by another ipcm_sim --kernel: one run at a time",
			    twin_path());
		if (err == EPROTO)
			die("--kernel: the driver's twin loaded speaks another protocol than this "
			    "ipcm_sim: load the module built with it");
		die("--kernel: cannot open %s: %s", twin_path(), std::strerror(err));
	}
	t.base = r.base;
	t.size = r.size;
	auto fits = [&](const Config &c) {
		return inside(c.rtos_addr, c.rtos_size, t) && inside(c.pool_addr, c.pool_size, t) &&
		       inside(c.log_addr, 4096, t);
	};
	if (!fits(o.cfg)) {
		// What lies outside the region moves with the window to the
		// region's first byte: the physical addresses are the kernel's to
		// give, the offsets within the layout stay.
		const int64_t by = int64_t(t.base) - int64_t(o.cfg.rtos_addr);
		auto move = [&](uint32_t a, uint64_t len) {
			const int64_t v = int64_t(a) + by;
			return inside(a, len, t)                  ? a
			       : v < 0 || v > int64_t(UINT32_MAX) ? UINT32_MAX
			                                          : uint32_t(v);
		};
		Config &c = o.cfg;
		c.pool_addr = move(c.pool_addr, c.pool_size);
		c.log_addr = move(c.log_addr, 4096);
		c.rtos_addr = move(c.rtos_addr, c.rtos_size);
	}
	const Config &c = o.cfg;
	if (!fits(c))
		die("--kernel: the layout (window %#x+%#x, pool %#x+%#x, log buffer %#x) does "
		    "not fit the twin's reserved region %#" PRIx64 "+%#" PRIx64
		    " (see --window, --pool, --log-addr)",
		    c.rtos_addr, c.rtos_size, c.pool_addr, c.pool_size, c.log_addr, t.base, t.size);
	const std::string fault = layout_fault(c, {"--window", "--pool=", "--pos-offset="});
	if (!fault.empty())
		die("--kernel: %s", fault.c_str());
	o.cfg.memory_device = "/dev/mem";
	return t;
}

} // namespace ipcmsim::runner
