// SPDX-License-Identifier: MIT
//
// What a capture adds up to: messages per node and port, the payload
// sizes, the peak number of buffers held, and the round trips.
//
// Pairing: a message that has not paired yet pairs with the first later
// message in the other direction on the same node, port and msg_id (or,
// pairing by port, the same node and port, whatever the msg_id) that has
// not paired yet. Pairing answers only, an in pairs with the first later
// out on the same node and port that has not paired yet, and an out with
// no in before it stays unpaired (for a program that answers more than
// once). When the out came first the pair is a round trip
// (the application core asked, the companion core answered); when the in
// came first it is an answer (the program answered the companion core).
// Either time is the later message's time_us less the earlier's. (Under
// the simulator an in's time_us is when the program read it, so the round
// trip is the one the program saw.)
//
// Buffers held: an out buffer message holds its buffer from when it crossed
// until the in of its round trip (for an instant without one); an in
// buffer message holds its buffer while queued, from queued_us to time_us
// (for an instant in a capture without queued_us). The peak is the most
// held at once.
#ifndef IPCM_CAPTURE_STATS_HPP
#define IPCM_CAPTURE_STATS_HPP

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.hpp"

namespace ipcmcap
{

struct PortCount {
	uint64_t in = 0, out = 0;             // messages
	uint64_t in_bytes = 0, out_bytes = 0; // payload bytes of buffer messages
	uint64_t dropped = 0, unread = 0;     // of the in ones
};

// Nearest-rank percentiles of a set of values.
struct Spread {
	uint64_t count = 0, min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
	static Spread of(std::vector<uint64_t> values);
};

struct Stats {
	std::map<std::pair<std::string, unsigned>, PortCount> ports; // (node, port)
	uint64_t params = 0, buffers = 0;
	Spread sizes; // payload lengths of the buffer messages
	// Buffer messages by payload length: up to 16, 64, 256, 1024, 4095 bytes.
	static constexpr unsigned size_bounds[5] = {16, 64, 256, 1024, 4095};
	uint64_t size_counts[5] = {};
	uint64_t peak_held = 0;
	Spread round_trip_us; // the pairs whose out came first
	Spread answer_us;     // the pairs whose in came first
	uint64_t unpaired_out = 0, unpaired_in = 0;
	Spread queued_us; // in messages with a queued time: time_us - queued_us
};

enum class Pairing { msg_id, port, answer };

Stats stats_of(const Capture &c, Pairing pairing = Pairing::msg_id);

} // namespace ipcmcap

#endif // IPCM_CAPTURE_STATS_HPP
