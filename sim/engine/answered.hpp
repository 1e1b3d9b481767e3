// SPDX-License-Identifier: MIT
//
// A pool request on the core node that a program's interposer answered
// itself, as it reports it to the engine (see Engine::answered).
#ifndef IPCM_SIM_ENGINE_ANSWERED_HPP
#define IPCM_SIM_ENGINE_ANSWERED_HPP

#include <cstdint>

namespace ipcmsim
{

// code: IPCM_IOC_GET_BUFF (w0 a leased position taken, w1 the size asked),
// IPCM_IOC_RELEASE_BUFF (w0 a received buffer's position given back, w1 0
// or a second one's position + 1), a cache request (its range), or 0: the
// end of the thread w0, whose lease's rest goes back; or answered_read
// (in-process): a packet taken off the handle's socket, w0 and w1 the low
// and high words of its stamp (see Engine::taken).
struct Answered {
	uint32_t handle, code, w0, w1;
};
constexpr uint32_t answered_read = 1;

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_ANSWERED_HPP
