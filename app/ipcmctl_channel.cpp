// SPDX-License-Identifier: MIT
//
// Channel and port options, and how one message is shown.
#include "ipcmctl_channel.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "capture/json.hpp"

namespace ipcmctl
{

using ipcmcap::JsonLine;
using ipcmcap::put_descriptor;
using ipcmcap::put_payload;

// Hands the name to the parser shared by the tools; usage_error does not return, so ch is only
// returned once that parser has accepted the name.
Channel parse_channel(const Command &cmd, const std::string &name)
{
	Channel ch;
	if (!ipcmcli::parse_channel(name, &ch))
		usage_error(cmd, "--channel: '%s' is not a channel (anon or msg)", name.c_str());
	return ch;
}

uint8_t parse_port(const Command &cmd, Channel ch, const std::string &text)
{
	const ipcmcli::PortRange r = ipcmcli::port_range(ch);
	uint32_t port;
	// Parsed against the full 32-bit range, so 300 still counts as a number and is refused below
	// with the channel's own range in the message.
	if (!parse_uint(text, UINT32_MAX, &port))
		usage_error(cmd, "--port: '%s' is not a number", text.c_str());
	if (port < r.first || port > r.last)
		usage_error(cmd, "--port: %u is outside %u..%u, the ports of the %s channel", port,
		            r.first, r.last, channel_name(ch));
	return static_cast<uint8_t>(port);
}

std::string message_json(const char *event, int64_t time_us, Channel ch, const Bytes8 &d,
                         const uint8_t *payload)
{
	JsonLine j;
	// A negative time means none was taken, and the member is then left out rather than written as
	// a number.
	if (time_us >= 0)
		j.num("time_us", uint64_t(time_us));
	j.str("node", channel_name(ch));
	j.str("direction", std::strcmp(event, "sent") == 0 ? "out" : "in");
	put_descriptor(j, d);
	Fields f = decode(d);
	// The descriptor gives the length, so a non-null payload must have at least f.len() readable
	// bytes.
	if (!f.is_param && payload)
		put_payload(j, payload, f.len());
	// The names before the capture's, kept for one release.
	j.str("event", event);
	j.str("channel", channel_name(ch));
	return j.text();
}

std::string message_text(const char *event, int64_t time_us, Channel ch, const Bytes8 &d,
                         const uint8_t *payload)
{
	char head[48];
	// The time replaces the event name: 2500000 gives "[    2.500000] anon ", while a negative
	// time gives "sent anon ".
	if (time_us >= 0)
		std::snprintf(head, sizeof head, "[%5" PRId64 ".%06" PRId64 "] %s ",
		              time_us / 1000000, time_us % 1000000, channel_name(ch));
	else
		std::snprintf(head, sizeof head, "%s %s ", event, channel_name(ch));
	Fields f = decode(d);
	std::string s = head + describe(f);
	if (f.is_param)
		return s;
	if (!payload)
		return s + " (payload outside the pool)";
	if (f.len() == 0)
		return s;
	if (is_text(payload, f.len()))
		return s + " text " + quoted(payload, f.len());
	std::string dump = hex_dump(payload, f.len());
	// The dump has at least one line here, because a zero length has already returned above.
	dump.pop_back(); // the caller ends the last line
	return s + " hex\n" + dump;
}

} // namespace ipcmctl
