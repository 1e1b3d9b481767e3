// SPDX-License-Identifier: MIT
//
// What every simulated node answers as any open file of the kernel does:
// the generic requests, non-blocking reads, copies of a descriptor, fork and
// exec. Plain device calls, no simulator linked in: the same cases run in
// a test program with the in-process simulator and in sim_probe under the
// runner.
#ifndef IPCM_TESTS_SIM_FD_CASES_HPP
#define IPCM_TESTS_SIM_FD_CASES_HPP

#include <string>

namespace fdcases
{

struct FdNode {
	const char *name; // as the simulator's node table names it
	const char *path;
	bool queue; // the driver queues descriptors on it for the program to read
	bool mem;   // the memory device, not the driver's
};

// What a case may ask of whoever runs it.
struct Env {
	// The node's descriptors the simulator counts open, or -1 when it
	// cannot be asked (under the runner).
	int (*open_count)(const FdNode &) = nullptr;
};

// "" when the behaviour holds, else what differed.
using Check = std::string (*)(const FdNode &, const Env &);

struct FdCase {
	const char *name;
	Check check;
	bool queue_only; // only for the nodes that queue descriptors
};

extern const FdNode fd_nodes[5];
extern const FdCase fd_cases[];
extern const int fd_case_count;

// The case of that name, or null.
const FdCase *find_case(const std::string &name);

} // namespace fdcases

#endif // IPCM_TESTS_SIM_FD_CASES_HPP
