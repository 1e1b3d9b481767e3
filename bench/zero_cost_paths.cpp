// SPDX-License-Identifier: MIT
#include "zero_cost_paths.hpp"

#include <cstring>

namespace zc
{

namespace
{

// Pairs C call sequences with their ipcm.hpp counterparts for sending, reading and registering
// handlers. The reads pass their bytes to touch, which, like the handlers, writes to this volatile
// sink so that the compiler cannot drop the loads. The C paths give buffers back by explicit
// calls; the C++ ones leave it to the objects that own them.
volatile uint8_t sink;

void touch(const void *data, uint32_t len)
{
	if (len == 0)
		return;
	const auto *p = static_cast<const uint8_t *>(data);
	sink = p[0];
	sink = p[len - 1];
}

} // namespace

bool c_send_param(uint32_t value)
{
	return ipcm_anon_send_param(port, 1, value) == 0;
}

bool cxx_send_param(ipcm::AnonChannel &anon, uint32_t value)
{
	return anon.send_param(port, 1, value).ok();
}

bool c_send_buffer(uint32_t len)
{
	void *buf = ipcm_get_buff(static_cast<int>(len));
	if (buf == nullptr)
		return false;
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	msg.port_id = port;
	msg.msg_id = 0;
	msg.func_type = 0;
	ipcm_data_packed(buf, static_cast<int>(len), &msg);
	// A sent buffer is the receiver's to return, so it is released here only when the send failed.
	if (ipcm_anon_send_msg(&msg) != 0) {
		ipcm_release_buff(buf);
		return false;
	}
	return true;
}

bool cxx_send_buffer(ipcm::Port &p, ipcm::AnonChannel &anon, uint32_t len)
{
	ipcm::Result<ipcm::Buffer> buf = p.buffer(len);
	if (!buf)
		return false;
	return anon.send(port, 0, std::move(*buf)).ok();
}

bool c_read_msg()
{
	MsgData msg;
	if (ipcm_msg_read_msg(&msg) != static_cast<int>(sizeof(msg)) || msg.func_type != 0)
		return false;
	void *data = ipcm_pos_to_addr(msg.pos);
	// Invalidating must come before the reads, or they could see stale cache lines, and the
	// release after them, since the buffer may then be reused.
	ipcm_msg_inv_data(data, static_cast<int>(msg.len));
	touch(data, msg.len);
	ipcm_release_buff_by_pos(static_cast<int>(msg.pos));
	return true;
}

bool cxx_read_msg(ipcm::MsgChannel &msg)
{
	ipcm::Result<ipcm::Received> r = msg.read();
	if (!r || r->is_param())
		return false;
	touch(r->payload().data(), static_cast<uint32_t>(r->payload().size()));
	return true;
}

bool c_read_piece(uint32_t max)
{
	uintptr_t slot;
	int n = ipcm_msg_read_data(&slot, max);
	MsgReadInfo info;
	// The order of the tests matters: `info` is filled only after a successful read, and func_type
	// holds a value only once read_info has returned 0.
	if (n < 0 || ipcm_msg_read_info(&info) != 0 || info.func_type != 0)
		return false;
	touch(reinterpret_cast<const void *>(slot), static_cast<uint32_t>(n));
	return true;
}

bool cxx_read_piece(ipcm::MsgChannel::Reader &reader, uint32_t max)
{
	ipcm::Result<ipcm::Piece> p = reader.next(max);
	if (!p || p->is_param())
		return false;
	touch(p->payload().data(), static_cast<uint32_t>(p->payload().size()));
	return true;
}

bool cxx_register_handler(ipcm::AnonChannel &anon)
{
	uint64_t a = 1, b = 2, c = 3;
	return anon
	    .on_message([a, b, c](const ipcm::Message &m) { sink = uint8_t(a + b + c + m.id()); })
	    .ok();
}

int c_handler(uintptr_t count, const AnonMsg *msg)
{
	sink = static_cast<uint8_t>(msg->data);
	// The counter's address travels as the handler's integer argument.
	reinterpret_cast<std::atomic<uint32_t> *>(count)->fetch_add(1, std::memory_order_release);
	return 0;
}

bool c_register_counter(std::atomic<uint32_t> *count)
{
	return ipcm_anon_register_handle(c_handler, reinterpret_cast<uintptr_t>(count)) == 0;
}

bool cxx_register_counter(ipcm::AnonChannel &anon, std::atomic<uint32_t> *count)
{
	return anon
	    .on_message([count](const ipcm::Message &m) {
		    sink = static_cast<uint8_t>(m.param());
		    count->fetch_add(1, std::memory_order_release);
	    })
	    .ok();
}

} // namespace zc
