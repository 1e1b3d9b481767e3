// SPDX-License-Identifier: MIT
//
// The one place where ipcmctl calls the library: the port core, the system
// channel, the anonymous channel and the message channel, opened for the life of a Device and
// closed in reverse order. Every failure is reported on standard error
// (naming the node that is missing, when one is) and returned as an exit
// status.
#ifndef IPCMCTL_DEVICE_HPP
#define IPCMCTL_DEVICE_HPP

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "ipcm.h"
#include "ipcmctl_cli.hpp"
#include "ipcmctl_descriptor.hpp"

namespace ipcmctl
{

// Applies the common options that concern the library (its log level).
void apply_common(const Common &common);

using Channel = ipcmcli::Channel;

// What the driver reported of the memory layout, as the library mapped it.
using Layout = IpcmLayout;

// The companion core's log buffer: its first byte in the mapped window and
// the bytes from there to the window's end.
struct LogBuffer {
	const volatile uint8_t *text;
	size_t room;
	uint32_t paddr;
};

// Called for every message received; `payload` is the buffer message's
// payload in the pool (invalidated, valid during the call), or null for a
// parameter message and for a payload that does not lie inside the pool.
using Sink = void (*)(void *ctx, const Bytes8 &descriptor, const uint8_t *payload);

class Device
{
public:
	explicit Device(const Command &cmd) : cmd_(cmd) {}
	~Device();
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	// Each returns 0, or the exit status after reporting the failure.
	int open_port();
	int open_sys();
	// With a sink, every message that arrives from the open on goes to it:
	// on the anonymous channel as the receive thread takes it, on the
	// message channel as receive() does. Without one, what arrives on the
	// anonymous channel is refused and its buffer returned.
	int open_channel(Channel ch, Sink sink = nullptr, void *ctx = nullptr);

	const Layout &layout() const { return layout_; }
	// The pool tail word `back` (16, 12 or 8) bytes before the pool's end.
	uint32_t pool_tail(unsigned back) const;
	int sysinfo(Bytes8 *reply);
	int log_buffer(LogBuffer *out);

	// Sends one message on the open channel; the descriptor sent in `sent`.
	// A buffer message's pool buffer is returned when the send is refused.
	int send_buffer(uint8_t port, uint8_t msg_id, const uint8_t *payload, size_t len,
	                Bytes8 *sent);
	int send_param(uint8_t port, uint8_t msg_id, uint32_t param, Bytes8 *sent);

	// Hands every message that arrives on the open channel to the sink, and
	// returns its pool buffer after the call, until `stop_fd` becomes
	// readable or `timeout_ms` (< 0: none) has passed (*timed_out set).
	int receive(int stop_fd, int64_t timeout_ms, bool *timed_out);

private:
	static int anon_handler(uintptr_t user_data, const AnonMsg *m);
	// The failure of an open: the first node of `nodes` that cannot be
	// opened, or else `what`.
	int open_failed(std::initializer_list<const char *> nodes, const char *what);
	int receive_anon(int stop_fd, int64_t timeout_ms, bool *timed_out);
	int receive_msg(int stop_fd, int64_t timeout_ms, bool *timed_out);

	const Command &cmd_;
	Layout layout_{};
	bool port_ = false, sys_ = false, anon_ = false;
	int msg_fd_ = -1;
	Channel channel_ = Channel::anon;
	Sink sink_ = nullptr;
	void *ctx_ = nullptr;
	uintptr_t pos0_ = 0; // user address of pool position 0
};

} // namespace ipcmctl

#endif // IPCMCTL_DEVICE_HPP
