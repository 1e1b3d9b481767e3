// SPDX-License-Identifier: MIT
#include "interpose/wire_signals.hpp"

#include <cstring>

#include "interpose/wire.hpp"

namespace ipcmsim
{

namespace
{

// The struct's bytes go out as they lie in memory, all 16 of them, magic first, then result and
// err in little-endian order.
std::vector<uint8_t> packet(const char (&magic)[8], int32_t result, int32_t err)
{
	wire::FaultPacket p{};
	std::memcpy(p.magic, magic, sizeof p.magic);
	p.result = result;
	p.err = err;
	auto *b = reinterpret_cast<const uint8_t *>(&p);
	return std::vector<uint8_t>(b, b + sizeof p);
}

class WireSignals final : public NodeSignals
{
public:
	std::vector<uint8_t> read_fault(int err) const override
	{
		// The program's read returns -1, with err as its errno.
		return packet(wire::fault_magic, -1, err);
	}
	std::vector<uint8_t> wake() const override { return packet(wire::wake_magic, 0, 0); }
};

} // namespace

const NodeSignals &wire_signals()
{
	static const WireSignals signals;
	return signals;
}

} // namespace ipcmsim
