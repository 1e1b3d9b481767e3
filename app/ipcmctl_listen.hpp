// SPDX-License-Identifier: MIT
//
// Listening on a channel until Ctrl-C, a count or a time limit: what
// monitor and record share. Every message that arrives for the port
// listened to (any port: all) goes to the listener's writer; every pool
// buffer is returned.
#ifndef IPCMCTL_LISTEN_HPP
#define IPCMCTL_LISTEN_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "ipcmctl_cli.hpp"
#include "ipcmctl_descriptor.hpp"
#include "ipcmctl_device.hpp"

namespace ipcmctl
{

struct Listener {
	// Called once the driver's layout is known, before the first message;
	// false when the output failed.
	virtual bool open(const Layout &) { return true; }
	// One message, `time_us` after the channel opened; `payload` as for a
	// Sink. False when the output failed: the listening ends.
	virtual bool write(int64_t time_us, const Bytes8 &d, const uint8_t *payload) = 0;

protected:
	~Listener() = default;
};

// The options monitor and record share, as given on the command line.
struct ListenOptions {
	std::string channel = "anon", port, count;
	bool port_given = false, count_given = false;
};

struct Listening {
	Channel channel = Channel::anon;
	int port = -1; // -1: every port
	uint32_t count = 0;
	uint32_t seen = 0; // messages written
};

// The checked options of `cmd` (a refusal exits with status 2).
Listening parse_listen(const Command &cmd, const ListenOptions &o);

// Listens (timeout_ms < 0: no time limit); the exit status, after
// reporting a failure. *timed_out is set when the time limit ended it.
int listen(const Command &cmd, Listening &l, Listener &out, int64_t timeout_ms, bool *timed_out);

} // namespace ipcmctl

#endif // IPCMCTL_LISTEN_HPP
