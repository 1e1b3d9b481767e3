// SPDX-License-Identifier: MIT
//
// Built with -fno-exceptions -fno-rtti, never run: every owner of ipcm.hpp,
// and a handler stored as a callable, instantiated as a user would.
#include "ipcm.hpp"

int ipcm_no_exceptions_build()
{
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port)
		return port.error().value();
	int seen = 0;
	auto anon = ipcm::AnonChannel::open(*port, [&seen](const ipcm::Message &m) {
		seen += static_cast<int>(m.payload().size() + m.param());
	});
	auto msg = ipcm::MsgChannel::open(*port);
	auto sys = ipcm::SysChannel::open(*port);
	if (!anon || !msg || !sys)
		return 1;
	if (auto b = port->buffer(8)) {
		ipcm::SendResult r = anon->send(2, 0, std::move(*b));
		if (!r)
			r.buffer().reset();
	}
	(void)anon->on_message([](const ipcm::Message &) {});
	if (auto rec = msg->read_for(std::chrono::milliseconds(1)))
		seen += rec->id();
	auto reader = msg->reader();
	if (auto piece = reader.next_for(std::chrono::milliseconds(1), 16))
		seen += static_cast<int>(piece->remaining());
	if (auto log = sys->log_buffer())
		seen += static_cast<int>(log->size());
	return seen;
}
