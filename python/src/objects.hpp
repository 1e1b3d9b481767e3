// SPDX-License-Identifier: MIT
//
// The Python objects of the extension, one owner each over ipcm.hpp, and
// the function that defines each in the module: bind_port(), bind_buffer(),
// bind_received(), bind_anon(), bind_msg(), bind_sys() and bind_library(),
// called in that order by the module's definition (module.cpp). Each
// object's class and its binding live in the file named for it.
#ifndef IPCM_PY_OBJECTS_HPP
#define IPCM_PY_OBJECTS_HPP

#include <chrono>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "ipcm.hpp"
#include "ipcm/anon_queue.hpp"
#include "log_route.hpp"
#include "owners.hpp"

namespace ipcmpy
{

// ---- The objects

struct PyPort {
	std::shared_ptr<Core> core;
};

class PyBuffer final : public Owned, public Exported
{
public:
	PyBuffer(std::shared_ptr<Core> core, ipcm::Buffer &&b);
	~PyBuffer() override;
	void close_now(bool force) override;
	// Before the buffer is handed over: no view may outlive its ownership.
	// Raises InvalidArgument, saying why, once it is no longer this
	// owner's.
	ipcm::Buffer &&hand_over(const char *call);
	// A send that failed gives the buffer back.
	void take_back(ipcm::Buffer &&b) { buf = std::move(b); }
	// The buffer went to the receiving side.
	void mark_sent() { sent = true; }
	// Why the buffer is no longer this owner's, for a message.
	const char *gone_why() const;
	// Raises InvalidArgument, saying why, when the buffer is not this
	// owner's any more.
	void check_owned(const char *call) const;

	ipcm::Buffer buf;
	bool sent = false;
};

class PyReceived final : public Owned, public Exported
{
public:
	PyReceived(std::shared_ptr<Core> core, ipcm::Received &&m);
	void close_now(bool force) override;

	ipcm::Received msg;
};

class PyAnon final : public Owned
{
public:
	PyAnon(std::shared_ptr<Core> core, size_t queue_size);
	~PyAnon() override { shut(); }
	void close_now(bool) override { shut(); }
	void shut();
	ipcm::AnonChannel &open(const char *call);
	// The oldest queued message, or null when none waits.
	std::unique_ptr<PyReceived> pop(const char *call);

	std::optional<ipcm::AnonQueue> q;
};

class PyMsg final : public Owned
{
public:
	explicit PyMsg(std::shared_ptr<Core> core);
	~PyMsg() override { shut(); }
	void close_now(bool) override { shut(); }
	void shut();
	ipcm::MsgChannel &open(const char *call);

	std::optional<ipcm::MsgChannel> ch;
};

class PySys final : public Owned
{
public:
	explicit PySys(std::shared_ptr<Core> core);
	~PySys() override { close_now(false); }
	void close_now(bool) override;
	ipcm::SysChannel &open(const char *call);

	std::optional<ipcm::SysChannel> ch;
};

// ---- What the bindings share

// Waits in slices, so that Ctrl-C (a signal's Python handler) is taken.
constexpr std::chrono::milliseconds slice{100};

// None waits without end; seconds otherwise.
std::optional<std::chrono::milliseconds> timeout_of(const char *call,
                                                    std::optional<double> seconds);

// An integer argument in lo..hi; otherwise InvalidArgument with the message
// "call: name: range, got v" (`range` says lo..hi, and what it means).
uint64_t int_arg(const pybind11::int_ &v, const char *call, const char *name, uint64_t lo,
                 uint64_t hi, const char *range);

// Raises for a failed result, after the log lines it gave.
void check_result(ipcm::Result<void> r, const char *call);

// A pool buffer holding a copy of `data`.
ipcm::Buffer filled(const std::shared_ptr<Core> &core, const pybind11::buffer &data,
                    const char *call);

// Sends `b` with `send`; a failed send gives the buffer back to `b`.
template <class Send> void send_buffer(PyBuffer &b, const char *call, Send send)
{
	ipcm::SendResult r = send(b.hand_over(call));
	flush_log();
	if (!r) {
		b.take_back(std::move(r.buffer()));
		raise_error(r.error(), call);
	}
	b.mark_sent();
}

// Arguments of the wire's widths, refused as int_arg() refuses: any port
// (the message channel's), an anonymous port (2..254), a message identifier
// (7 bits) and a parameter (32 bits).
uint8_t port_arg(const pybind11::int_ &v, const char *call);
uint8_t anon_port_arg(const pybind11::int_ &v, const char *call);
uint8_t msg_id_arg(const pybind11::int_ &v, const char *call);
uint32_t param_arg(const pybind11::int_ &v, const char *call);

// ---- The module's definition, object by object

void bind_port(pybind11::module_ &m);
void bind_buffer(pybind11::module_ &m);
void bind_received(pybind11::module_ &m);
void bind_anon(pybind11::module_ &m);
void bind_msg(pybind11::module_ &m);
void bind_sys(pybind11::module_ &m);
void bind_library(pybind11::module_ &m);

} // namespace ipcmpy

#endif // IPCM_PY_OBJECTS_HPP
