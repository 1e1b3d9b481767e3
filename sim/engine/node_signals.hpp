// SPDX-License-Identifier: MIT
//
// What the engine puts on a node's socket besides descriptors: the packet
// with which a program's read fails, and the one that ends a wait already
// blocked so that it sees a wait fault. The transport that carries the
// program's calls decides their bytes (interpose/wire.hpp); the engine only
// sends them, and so knows the program through this interface alone.
#ifndef IPCM_SIM_ENGINE_NODE_SIGNALS_HPP
#define IPCM_SIM_ENGINE_NODE_SIGNALS_HPP

#include <cstdint>
#include <vector>

namespace ipcmsim
{

class NodeSignals
{
public:
	// A packet whose read fails with errno err.
	virtual std::vector<uint8_t> read_fault(int err) const = 0;
	// A packet the program's side takes off unread, ending a blocked wait.
	virtual std::vector<uint8_t> wake() const = 0;

protected:
	~NodeSignals() = default;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_NODE_SIGNALS_HPP
