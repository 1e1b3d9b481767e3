// SPDX-License-Identifier: MIT
//
// A heap allocation counter for the program it is linked into. It replaces
// malloc and its relatives (operator new reaches them through the C++
// runtime) and, while armed, counts every allocation, and separately those
// made by the library: an allocation whose nearest caller outside the C and
// C++ runtimes lies in the library's shared object. Allocations the
// simulator makes while it serves a request are counted in `all` only.
#ifndef IPCM_BENCH_ALLOC_COUNTER_HPP
#define IPCM_BENCH_ALLOC_COUNTER_HPP

#include <cstdint>

namespace allocount
{

struct Counts {
	uint64_t all; // any allocation while armed, on any thread
	uint64_t lib; // of those, made by the library
};

// Find the shared objects by their loaded file names: `lib_soname` is the
// library's; allocations made from `also_soname` (code of the library's
// header compiled into an object of its own), when given, count as the
// library's too. False (with a line on stderr) when the library's code is
// not in its object, so that nothing could be told apart.
bool setup(const char *lib_soname, const void *lib_function, const char *also_soname = nullptr);

void arm();
Counts disarm(); // counts since arm()

} // namespace allocount

#endif // IPCM_BENCH_ALLOC_COUNTER_HPP
