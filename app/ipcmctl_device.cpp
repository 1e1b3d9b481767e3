// SPDX-License-Identifier: MIT
//
// ipcmctl's calls on the library.
#include "ipcmctl_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ipcm.h"

namespace ipcmctl
{

namespace
{

// Opens the library's channels for one Device, sends and receives on them, and turns failures into
// a report and an exit status. open_port fills layout_, which log_buffer and receive_msg check
// positions against, so it has to come before them. open_channel stores the channel, sink and
// context that the send and receive calls then use. On the anonymous channel the receive thread
// runs anon_handler while receive only waits; on the message channel receive reads each message
// and calls the sink itself.
bool is_missing(int err)
{
	return err == ENOENT || err == ENODEV || err == ENXIO;
}

// Milliseconds left until `deadline` for poll, -1 for none.
int poll_timeout(bool has_deadline, std::chrono::steady_clock::time_point deadline)
{
	if (!has_deadline)
		return -1;
	// Cut to whole milliseconds. A deadline already passed gives 0, since a negative timeout would
	// make poll wait for ever.
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
	    deadline - std::chrono::steady_clock::now());
	return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

// Runs on the receive thread, so the sink works beside the thread that waits in receive_anon. A
// descriptor is rebuilt from the library's message to give the sink the same form on both
// channels.
int Device::anon_handler(uintptr_t user_data, const AnonMsg *m)
{
	const auto *dev = reinterpret_cast<const Device *>(user_data);
	MsgData d;
	std::memset(&d, 0, sizeof d);
	d.port_id = m->port_id;
	d.msg_id = m->msg_id;
	d.func_type = m->data_type;
	const uint8_t *payload = nullptr;
	if (m->data_type == 0) {
		// The receive thread hands over payloads inside the pool only.
		payload = reinterpret_cast<const uint8_t *>(m->data);
		// The message carries an address, the descriptor a position: with pos0_ at 0x10000 and the
		// data at 0x10040, pos is 0x40.
		d.pos = static_cast<uint32_t>(m->data - dev->pos0_) & IPCM_MSG_POS_MAX;
		d.len = m->len & IPCM_MSG_LEN_MAX;
		if (m->len)
			ipcm_inv_data(reinterpret_cast<void *>(m->data), static_cast<int>(m->len));
	} else {
		d.param = static_cast<uint32_t>(m->data);
	}
	dev->sink_(dev->ctx_, bytes_of(d), payload);
	return 0;
}

void apply_common(const Common &common)
{
	ipcm_set_log_level(common.log_level);
}

// Each mark is set only after its own open succeeded, so a Device that failed half way closes just
// what it holds.
Device::~Device()
{
	if (anon_)
		ipcm_anon_uninit();
	if (msg_fd_ >= 0)
		ipcm_msg_uninit();
	if (sys_)
		ipcm_sys_uninit();
	if (port_)
		ipcm_port_common_uninit();
}

// Looks for the cause by opening the nodes again one by one, in the order given; the first that
// fails is reported and decides the status. When all of them open, the text in what is reported
// instead.
int Device::open_failed(std::initializer_list<const char *> nodes, const char *what)
{
	for (const char *node : nodes) {
		int flags = O_RDWR | O_CLOEXEC | (std::strcmp(node, IPCM_DEV_MEM) ? 0 : O_SYNC);
		int fd = open(node, flags);
		if (fd >= 0) {
			close(fd);
			continue;
		}
		int err = errno;
		report(cmd_, "%s", ipcmcli::open_failure(node, err).c_str());
		return is_missing(err) && ipcmcli::is_driver_node(node) ? status_missing
		                                                        : status_failed;
	}
	report(cmd_, "%s", what);
	return status_failed;
}

int Device::open_port()
{
	int core_fd = ipcm_port_common_init();
	if (core_fd < 0)
		return open_failed({IPCM_DEV_CORE, IPCM_DEV_MEM},
		                   "the driver did not report the memory layout");
	// Set before the layout is read, so that the destructor closes the port even when that read
	// fails.
	port_ = true;
	if (ipcm_get_layout(&layout_) != 0) {
		report(cmd_, "the library did not report the memory layout");
		return status_failed;
	}
	return status_ok;
}

int Device::open_sys()
{
	if (ipcm_sys_init() != 0)
		return open_failed({IPCM_DEV_SYS, IPCM_DEV_MEM}, "the system channel did not open");
	sys_ = true;
	return status_ok;
}

int Device::open_channel(Channel ch, Sink sink, void *ctx)
{
	// Stored before the open, because anon_handler may use sink_ and ctx_ before ipcm_anon_init
	// returns.
	channel_ = ch;
	sink_ = sink;
	ctx_ = ctx;
	if (ch == Channel::msg) {
		int fd = ipcm_msg_init();
		if (fd < 0)
			return open_failed({IPCM_DEV_MSG, IPCM_DEV_MEM},
			                   "the message channel did not open");
		msg_fd_ = fd;
		return status_ok;
	}
	// The receive thread leaves the terminal's signals to this thread.
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGINT);
	sigaddset(&block, SIGTERM);
	sigaddset(&block, SIGPIPE);
	// Registered before the open: scripted messages arrive at once.
	pos0_ = reinterpret_cast<uintptr_t>(ipcm_pos_to_addr(0));
	if (sink &&
	    ipcm_anon_register_handle(anon_handler, reinterpret_cast<uintptr_t>(this)) != 0) {
		report(cmd_, "the handler was refused");
		return status_failed;
	}
	// A new thread inherits the signal mask of its creator, so the signals are blocked just around
	// the open, and the old mask is put back whether or not it succeeded.
	pthread_sigmask(SIG_BLOCK, &block, &old);
	int ret = ipcm_anon_init();
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (ret != 0)
		return open_failed({IPCM_DEV_ANON}, "the anonymous channel did not open");
	anon_ = true;
	return status_ok;
}

uint32_t Device::pool_tail(unsigned back) const
{
	return back == 16   ? ipcm_pool_tail_16()
	       : back == 12 ? ipcm_pool_tail_12()
	                    : ipcm_pool_tail_8();
}

int Device::sysinfo(Bytes8 *reply)
{
	MsgData m;
	std::memset(&m, 0, sizeof m);
	int ret = _ipcm_msg_sys_send_cmd(IPCM_IOC_SYS_INFO, &m);
	if (ret != 0) {
		report(cmd_, "the system-information request failed (%d)", ret);
		return status_failed;
	}
	*reply = bytes_of(m);
	return status_ok;
}

int Device::log_buffer(LogBuffer *out)
{
	void *uart = nullptr;
	int ret = ipcm_msg_sys_get_log(&uart);
	if (ret != 0) {
		report(cmd_, "the log-buffer request failed (%d)", ret);
		return status_failed;
	}
	auto *base = static_cast<const uint8_t *>(layout_.window);
	auto *text = static_cast<const uint8_t *>(uart);
	// The subtraction is unsigned, so a pointer below the window wraps to a huge offset and the
	// one comparison refuses both sides. With a window of 0x1000 bytes and the text 0x40 bytes in,
	// room becomes 0xfc0.
	uintptr_t offset = reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(base);
	if (!text || offset >= layout_.window_size) {
		report(cmd_, "the log buffer lies outside the companion core's window 0x%08x+0x%x",
		       layout_.window_addr, layout_.window_size);
		return status_failed;
	}
	out->text = text;
	out->room = layout_.window_size - offset;
	out->paddr = layout_.window_addr + static_cast<uint32_t>(offset);
	return status_ok;
}

int Device::send_buffer(uint8_t port, uint8_t msg_id, const uint8_t *payload, size_t len,
                        Bytes8 *sent)
{
	const bool anon = channel_ == Channel::anon;
	const int n = static_cast<int>(len);
	void *buf = anon ? ipcm_get_buff(n) : ipcm_msg_get_buff(n);
	if (!buf) {
		report(cmd_, "no pool buffer for a %zu-byte payload", len);
		return status_failed;
	}
	if (len)
		std::memcpy(buf, payload, len);
	MsgData m;
	std::memset(&m, 0, sizeof m);
	m.port_id = port;
	// The id keeps its low seven bits: 0x85 is sent as 0x05.
	m.msg_id = msg_id & 0x7f;
	m.func_type = 0;
	// Packing flushes the payload and refuses a failed flush with the
	// request's -1 (its own refusals are -EINVAL and -EFAULT): a payload
	// that may not have reached memory is not sent.
	int ret = anon ? ipcm_data_packed(buf, n, &m) : ipcm_msg_data_packed(buf, n, &m);
	const char *failed =
	    ret == -1 ? "the flush of the payload failed" : "the payload could not be packed";
	if (ret == 0) {
		failed = "the driver refused the message";
		ret = anon ? ipcm_anon_send_msg(&m) : ipcm_msg_write_msg(&m);
		// Success is 0 from the anonymous send, but 0 or more from the message channel's write.
		if (anon ? ret == 0 : ret >= 0) {
			*sent = bytes_of(m);
			return status_ok;
		}
	}
	// Not taken: the buffer is still this side's.
	if (anon)
		ipcm_release_buff(buf);
	else
		ipcm_msg_release_buff(buf);
	report(cmd_, "%s (%d)", failed, ret);
	return status_failed;
}

int Device::send_param(uint8_t port, uint8_t msg_id, uint32_t param, Bytes8 *sent)
{
	// On the anonymous channel this only fills sent, as the library is given the three values
	// themselves.
	const MsgData m = ipcm_param_msg(port, msg_id, param);
	int ret;
	bool taken;
	if (channel_ == Channel::anon) {
		ret = ipcm_anon_send_param(port, msg_id, param);
		taken = ret == 0;
	} else {
		ret = ipcm_msg_write_msg(&m);
		taken = ret >= 0;
	}
	if (!taken) {
		report(cmd_, "the driver refused the message (%d)", ret);
		return status_failed;
	}
	*sent = bytes_of(m);
	return status_ok;
}

int Device::receive(int stop_fd, int64_t timeout_ms, bool *timed_out)
{
	*timed_out = false;
	return channel_ == Channel::anon ? receive_anon(stop_fd, timeout_ms, timed_out)
	                                 : receive_msg(stop_fd, timeout_ms, timed_out);
}

int Device::receive_anon(int stop_fd, int64_t timeout_ms, bool *timed_out)
{
	// The receive thread calls the handler and returns every buffer.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	int ret;
	// An interrupted wait goes on with the time left, not with the full timeout.
	do {
		pollfd p = {stop_fd, POLLIN, 0};
		ret = poll(&p, 1, poll_timeout(timeout_ms >= 0, deadline));
	} while (ret < 0 && errno == EINTR);
	*timed_out = ret == 0;
	// No handler call after this.
	ipcm_anon_uninit();
	// Keeps the destructor from closing the channel a second time. Another send or receive on it
	// needs a new open_channel.
	anon_ = false;
	return status_ok;
}

int Device::receive_msg(int stop_fd, int64_t timeout_ms, bool *timed_out)
{
	// Fixed once, with the time left worked out anew for each poll, so an arriving message does
	// not restart the timeout.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		pollfd p[2] = {{stop_fd, POLLIN, 0}, {msg_fd_, POLLIN, 0}};
		int ret = poll(p, 2, poll_timeout(timeout_ms >= 0, deadline));
		if (ret < 0 && errno == EINTR)
			continue;
		if (ret < 0 || (p[1].revents & POLLNVAL)) {
			report(cmd_, "the wait on %s failed: %s", IPCM_DEV_MSG,
			       std::strerror(ret < 0 ? errno : EBADF));
			return status_failed;
		}
		if (ret == 0)
			*timed_out = true;
		// The stop is looked at before the message: when both are ready, the message stays unread.
		if (ret == 0 || p[0].revents)
			return status_ok;
		MsgData m;
		ret = ipcm_msg_read_msg(&m);
		if (ret < 0) {
			report(cmd_, "the read on %s failed (%d)", IPCM_DEV_MSG, ret);
			return status_failed;
		}
		const uint8_t *payload = nullptr;
		const bool buffer = m.func_type == 0;
		// Added in 64 bits so that the sum cannot wrap. With pos_offset 0x100, pos 0x40 and len
		// 0x20, end is 0x160 and must not exceed pool_size; otherwise the sink gets the descriptor
		// with a null payload.
		const uint64_t end = uint64_t(layout_.pos_offset) + m.pos + m.len;
		if (buffer && end <= layout_.pool_size) {
			payload = static_cast<const uint8_t *>(ipcm_msg_get_msg_data(&m));
			if (m.len)
				ipcm_msg_inv_data(const_cast<uint8_t *>(payload), int(m.len));
		}
		// The sink has to run before the release, because its payload points into the pool buffer
		// that is given back there.
		sink_(ctx_, bytes_of(m), payload);
		if (buffer)
			ipcm_release_buff_by_pos(static_cast<int>(m.pos));
	}
}

} // namespace ipcmctl
