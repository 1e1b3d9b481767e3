// SPDX-License-Identifier: MIT
//
// The --channel and --port options shared by send and monitor, and the
// line that shows one message.
#ifndef IPCMCTL_CHANNEL_HPP
#define IPCMCTL_CHANNEL_HPP

#include <cstdint>
#include <string>

#include "ipcmctl_cli.hpp"
#include "ipcmctl_descriptor.hpp"
#include "ipcmctl_device.hpp"

namespace ipcmctl
{

// "anon" or "msg"; anything else is refused.
Channel parse_channel(const Command &cmd, const std::string &name);
using ipcmcli::channel_name;
// A port the channel carries: 2..254 on the anonymous channel, 0..255 on
// the message channel; anything else is refused.
uint8_t parse_port(const Command &cmd, Channel ch, const std::string &text);

// The JSON object or text of one message: `event` ("sent", "received"),
// the time in microseconds (for received messages; < 0: none), the channel,
// the descriptor and, for a buffer message, the payload (null: not shown).
// The JSON object names its members as a capture line does ("time_us",
// "node", "direction": "out" when sent, "in" when received, ...), then
// "event" and "channel" as before.
std::string message_json(const char *event, int64_t time_us, Channel ch, const Bytes8 &d,
                         const uint8_t *payload);
// Text: "[   0.001234] anon port 5 msg 1 buffer pos 0x00040 len 2 text "hi"",
// a binary payload as a hex dump on the lines below.
std::string message_text(const char *event, int64_t time_us, Channel ch, const Bytes8 &d,
                         const uint8_t *payload);

} // namespace ipcmctl

#endif // IPCMCTL_CHANNEL_HPP
