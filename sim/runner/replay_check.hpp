// SPDX-License-Identifier: MIT
//
// --replay-check: what the program sent against the outbound descriptors of
// the capture, node by node and in order. Two messages match when all of
// their 8 bytes but the position agree and so do their payloads, but for
// the bytes ignored (a position is wherever the pool had room). The two sequences are aligned on
// their matches; between two matches, a recorded message and a sent one of the same port, msg_id
// and kind are one differing message, the other recorded ones are missing and the other sent ones
// extra.
#ifndef IPCM_SIM_RUNNER_REPLAY_CHECK_HPP
#define IPCM_SIM_RUNNER_REPLAY_CHECK_HPP

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "capture/capture.hpp"

namespace ipcmsim::runner
{

// Payload bytes not compared: ranges FIRST..LAST.
using Ignored = std::vector<std::pair<uint32_t, uint32_t>>;

// Writes the counts and every divergence (the first 20 in detail) to
// `report`, or, when `quiet`, only the counts and only when there is a
// divergence (the line that says why the run failed); true when there is a
// divergence.
bool check_replay(const std::vector<ipcmcap::Event> &recorded,
                  const std::vector<ipcmcap::Event> &sent, const Ignored &ignored, FILE *report,
                  bool quiet = false);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_REPLAY_CHECK_HPP
