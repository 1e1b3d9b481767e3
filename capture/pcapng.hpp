// SPDX-License-Identifier: MIT
//
// A capture as pcapng, the block format Wireshark reads: one section
// whose header block carries the capture's header line as its comment,
// one interface per node (named "anon", "msg" and "core", link type from
// the user range, microsecond times), and one enhanced packet block per
// descriptor: the 8 bytes then the payload, the direction in the packet's
// flags, the wall-clock time (start_utc + time_us), and in its comment what
// else the capture line says (queued_us, flushed, dropped, unread). A
// buffer message whose payload was not in the pool is its 8 bytes alone,
// with an original length of 8 + len.
#ifndef IPCM_CAPTURE_PCAPNG_HPP
#define IPCM_CAPTURE_PCAPNG_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace ipcmcap
{

// The link type of a pcapng capture's interfaces: one of the user range
// (147..162, LINKTYPE_USER0..15), USER0 unless told otherwise.
constexpr unsigned linktype_user0 = 147, linktype_user15 = 162;
constexpr unsigned default_linktype = linktype_user0;

} // namespace ipcmcap

namespace ipcmcap::pcapng
{

// The blocks, each whole.
std::vector<uint8_t> section_block(const Header &h);
std::vector<uint8_t> interface_block(const std::string &node, unsigned linktype);
// `interface`: the node's place among the interfaces of the section.
std::vector<uint8_t> packet_block(const Header &h, uint32_t interface, const Event &e);

// The node of interface number i as written (anon, msg, core).
extern const char *const nodes[3];

// Reads a pcapng capture from its bytes. On failure false with `error`
// ("block 4 at offset 0x1a0: ...").
bool read(const std::vector<uint8_t> &bytes, Capture *out, std::string *error);

} // namespace ipcmcap::pcapng

#endif // IPCM_CAPTURE_PCAPNG_HPP
