// SPDX-License-Identifier: MIT
//
// The engine's node signals as the interposer reads them (wire.hpp).
#ifndef IPCM_SIM_INTERPOSE_WIRE_SIGNALS_HPP
#define IPCM_SIM_INTERPOSE_WIRE_SIGNALS_HPP

#include "engine/node_signals.hpp"

namespace ipcmsim
{

// One for the process; never destroyed.
const NodeSignals &wire_signals();

} // namespace ipcmsim

#endif // IPCM_SIM_INTERPOSE_WIRE_SIGNALS_HPP
