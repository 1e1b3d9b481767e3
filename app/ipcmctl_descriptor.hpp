// SPDX-License-Identifier: MIT
//
// Descriptors as ipcmctl shows them: the words a user gives to `decode`,
// and the text forms of a descriptor and a payload (the fields and the byte
// forms are the capture format's, capture/descriptor.hpp).
#ifndef IPCMCTL_DESCRIPTOR_HPP
#define IPCMCTL_DESCRIPTOR_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/descriptor.hpp"
#include "ipcm.h"

namespace ipcmctl
{

using ipcmcap::append_escaped;
using ipcmcap::Bytes8;
using ipcmcap::c_escapes;
using ipcmcap::decode;
using ipcmcap::describe;
using ipcmcap::Fields;
using ipcmcap::hex;
using ipcmcap::is_printable;
using ipcmcap::is_text;
using ipcmcap::text_escapes;

Bytes8 bytes_of(const MsgData &msg);

// The descriptors named by the words of `decode`: 16 hex digits; 8 bytes
// joined by ':', '-' or ','; 8 words of 2 hex digits; or two 32-bit words
// (0x-prefixed or not two digits long), the first holding bytes 0-3. On a
// word that does not fit, false with `error` naming it.
bool parse_descriptors(const std::vector<std::string> &words, std::vector<Bytes8> *out,
                       std::string *error);

// The bytes between double quotes, with C escapes.
std::string quoted(const uint8_t *p, size_t n);
// The bytes with newline and tab kept and other escapes as in C.
std::string escaped_text(const uint8_t *p, size_t n);
// A hex dump: lines of "  OFFSET  16 bytes  |ascii|".
std::string hex_dump(const uint8_t *p, size_t n);

} // namespace ipcmctl

#endif // IPCMCTL_DESCRIPTOR_HPP
