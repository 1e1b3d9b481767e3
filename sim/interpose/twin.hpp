// SPDX-License-Identifier: MIT
//
// The engine as the server of the driver's twin in the kernel (the module
// of kernel/, protocol kernel/ipcm_twin.h): the program's calls on the real
// nodes reach the engine through the twin's server node, and the packets
// the engine puts on a node's socket reach the open file's receive queue.
#ifndef IPCM_SIM_INTERPOSE_TWIN_HPP
#define IPCM_SIM_INTERPOSE_TWIN_HPP

#include <cstdint>
#include <functional>

namespace ipcmsim
{

class Engine;

// Where the twin's reserved memory region lies (physical).
struct TwinRegion {
	uint64_t base = 0, size = 0;
};

// The path of the twin's server node.
const char *twin_path();

// Opens the twin's server node, which one server holds at a time: the
// descriptor with *region filled, or -errno (ENOENT: the module is not
// loaded; EBUSY: another server holds it; EPROTO: a module of another
// protocol version).
int twin_open(TwinRegion *region);

// Answers the twin's calls from the engine and moves the packets the
// engine sends to the open files, until stop_fd is readable; open_files,
// when given, is told the number of open files served after each open and
// release. Closes fd. 0, or -errno when fd is not usable.
int serve_twin(Engine &engine, int fd, int stop_fd, const std::function<void(int)> &open_files);

} // namespace ipcmsim

#endif // IPCM_SIM_INTERPOSE_TWIN_HPP
