// SPDX-License-Identifier: MIT
//
// ipcm_sim --kernel: the program runs with no interposer against the
// driver's twin in this kernel (the module of kernel/), whose calls the
// engine answers through the twin's server node; the memory layout lies in
// the region the kernel reserved for it, which the program and the engine
// both map through /dev/mem.
#ifndef IPCM_SIM_RUNNER_KERNEL_MODE_HPP
#define IPCM_SIM_RUNNER_KERNEL_MODE_HPP

#include <cstdint>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

// The twin's server node, held for the run (fd -1: not a kernel run).
struct KernelTwin {
	int fd = -1;
	uint64_t base = 0, size = 0; // the reserved region
};

// Under --kernel: opens the twin's server node and puts the layout of
// o.cfg into its region (each of the window, the pool and the log buffer
// kept where it lies inside, else moved with the window to the region's
// first byte; refused when it does not fit), served from /dev/mem. Dies (status 125) saying why when the twin cannot serve
// the run. Without --kernel: fd -1, o unchanged.
KernelTwin open_kernel_twin(Options &o);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_KERNEL_MODE_HPP
