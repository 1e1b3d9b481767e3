// SPDX-License-Identifier: MIT
//
// The library's log lines to Python's logging. The library calls its sink
// under its own lock, from any thread (the receive thread too), so the sink
// runs no Python: it queues the line. The lines are handed to Python by
// the thread that made the call that logged them, as the call returns, and
// by a thread of this module for lines logged where no Python call waits
// (the receive thread's).
#ifndef IPCM_PY_LOG_ROUTE_HPP
#define IPCM_PY_LOG_ROUTE_HPP

#include <pybind11/pybind11.h>

namespace ipcmpy
{

// Routes the lines to `emit(level, line)`, or back to standard output for
// None. Called with the interpreter's lock held.
void route_log(pybind11::object emit);

// Hands the queued lines to Python now, on this thread (lock held).
void flush_log();

} // namespace ipcmpy

#endif // IPCM_PY_LOG_ROUTE_HPP
