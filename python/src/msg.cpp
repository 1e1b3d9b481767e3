// SPDX-License-Identifier: MIT
//
// ipcm.MsgChannel, whole descriptors on /dev/ipcm.
#include <algorithm>
#include <chrono>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;
using std::chrono::milliseconds;

namespace ipcmpy
{

// Sends and receives whole descriptors on a message channel for Python. The constructor opens the
// channel on the Core's port, and the sending and reading functions reach it through open(), which
// raises NotOpen once shut() has emptied `ch`. Sends check their arguments before a buffer changes
// hands, and reads wrap what arrives in a PyReceived tied to the same Core. After a library call
// the queued log lines are flushed before its error is raised. The caller must check that the port
// is open before constructing, since the constructor dereferences it.
PyMsg::PyMsg(std::shared_ptr<Core> core) : Owned(core, 1)
{
	auto r = [&] {
		py::gil_scoped_release nogil;
		return ipcm::MsgChannel::open(*core->port);
	}();
	flush_log();
	if (!r)
		raise_error(r.error(), "MsgChannel");
	ch.emplace(std::move(*r));
}

// Runs from close(), `__exit__`, close_now() and the destructor, so it may run more than once: the
// first run empties `ch` and later ones return at once.
void PyMsg::shut()
{
	if (!ch)
		return;
	{
		// The inner scope takes the interpreter's lock back before `ch` is emptied and flush_log()
		// runs, which needs that lock.
		py::gil_scoped_release nogil;
		ch->close();
	}
	ch.reset();
	flush_log();
}

// The reference points into `ch` and is good only until shut() empties it, so callers fetch it
// anew for each operation instead of keeping it.
ipcm::MsgChannel &PyMsg::open(const char *call)
{
	if (!ch)
		raise_error(ipcm::errc::not_open, call);
	return *ch;
}

namespace
{

// The next descriptor, waiting at most `timeout` (none: without end).
std::unique_ptr<PyReceived> msg_read(PyMsg &m, std::optional<milliseconds> timeout)
{
	using clock = std::chrono::steady_clock;
	ipcm::MsgChannel &ch = m.open("MsgChannel.read");
	// Fixed once, so that the slices add up to the caller's timeout instead of restarting it. The
	// max() value is only a filler, since `end` is not read without a timeout. timeout_of() stops
	// at 1e9 seconds, 1e18 nanoseconds, which still fits a 64-bit nanosecond count.
	const auto end = timeout ? clock::now() + *timeout : clock::time_point::max();
	for (;;) {
		milliseconds wait = slice;
		if (timeout) {
			auto left = std::chrono::duration_cast<milliseconds>(end - clock::now());
			// A timeout of 250 ms waits 100, then 100, then the rest, just under 50. The cast
			// drops fractions, so less than a millisecond left gives 0, and a deadline already
			// past is raised to 0.
			wait = left.count() < 0 ? milliseconds(0) : std::min(left, slice);
		}
		auto r = [&] {
			// A zero wait is a poll, so the interpreter's lock is kept; longer waits let go of it
			// so that other Python threads run.
			if (wait.count() == 0)
				return ch.read_for(wait);
			py::gil_scoped_release nogil;
			return ch.read_for(wait);
		}();
		flush_log();
		if (r)
			return std::make_unique<PyReceived>(m.core(), std::move(*r));
		// Running out of a slice is not yet the caller's timeout; other errors end the read here.
		if (r.error() != ipcm::errc::timed_out)
			raise_error(r.error(), "MsgChannel.read");
		// Tested after the read, so a timeout of 0 still tries once and returns a descriptor that
		// is already there.
		if (timeout && clock::now() >= end)
			raise_error(ipcm::errc::timed_out, "MsgChannel.read");
		// Python runs signal handlers only when asked to from C++ code like this; a handler that
		// raises, as Ctrl-C does, ends the read with its exception.
		if (PyErr_CheckSignals() != 0)
			throw py::error_already_set();
	}
}

// An empty channel is an ordinary outcome here: would_block becomes a null pointer, which Python
// sees as None, and other errors raise.
std::unique_ptr<PyReceived> try_read(PyMsg &m)
{
	auto r = m.open("MsgChannel.try_read").try_read();
	flush_log();
	if (r)
		return std::make_unique<PyReceived>(m.core(), std::move(*r));
	if (r.error() == ipcm::errc::would_block)
		return nullptr;
	raise_error(r.error(), "MsgChannel.try_read");
}

void write(PyMsg &m, const py::int_ &port, const py::int_ &msg_id, PyBuffer &b)
{
	const char *call = "MsgChannel.write";
	ipcm::MsgChannel &ch = m.open(call);
	const uint8_t to = port_arg(port, call);
	const uint8_t id = msg_id_arg(msg_id, call);
	// The arguments are converted above, before send_buffer() calls hand_over(), so a refused port
	// or identifier leaves the caller's buffer untouched.
	send_buffer(b, call, [&](ipcm::Buffer &&x) { return ch.write(to, id, std::move(x)); });
}

void write_bytes(PyMsg &m, const py::int_ &port, const py::int_ &msg_id, const py::buffer &data)
{
	const char *call = "MsgChannel.write_bytes";
	ipcm::MsgChannel &ch = m.open(call);
	const uint8_t to = port_arg(port, call);
	const uint8_t id = msg_id_arg(msg_id, call);
	// The copy is made here and belongs to this call, so a failed send has nothing to give back to
	// the caller, unlike write().
	ipcm::Buffer b = filled(m.core(), data, call);
	ipcm::SendResult r = ch.write(to, id, std::move(b));
	flush_log();
	if (!r)
		raise_error(r.error(), call);
}

void write_param(PyMsg &m, const py::int_ &port, const py::int_ &msg_id, const py::int_ &value)
{
	const char *call = "MsgChannel.write_param";
	ipcm::MsgChannel &ch = m.open(call);
	check_result(
	    ch.write_param(port_arg(port, call), msg_id_arg(msg_id, call), param_arg(value, call)),
	    call);
}

} // namespace

void bind_msg(py::module_ &m)
{
	py::class_<PyMsg>(m, "MsgChannel", R"(The message channel on /dev/ipcm: whole descriptors.

fileno() is readable while a descriptor waits (selectors, asyncio's
add_reader); try_read() never waits; `async for msg in channel` reads in
an event loop. A context manager.)")
	    .def(py::init([](PyPort &p) {
		         // Must come before PyMsg is built, whose constructor dereferences the port; a
		         // closed Port raises NotOpen here.
		         p.core->check("MsgChannel");
		         return std::make_unique<PyMsg>(p.core);
	         }),
	         py::arg("port"),
	         "Opens the channel on an open Port. Raises NotOpen, Busy, Refused.")
	    .def("write", write, py::arg("port"), py::arg("msg_id"), py::arg("buffer"),
	         "Sends the buffer whole; the receiving side owns it then. Raises NotOpen, "
	         "Refused; the buffer stays yours on failure.")
	    .def("write_bytes", write_bytes, py::arg("port"), py::arg("msg_id"), py::arg("data"),
	         "Copies `data` into a pool buffer and sends it.")
	    .def("write_param", write_param, py::arg("port"), py::arg("msg_id"), py::arg("value"),
	         "Sends a parameter message.")
	    .def(
	        "read",
	        [](PyMsg &m, std::optional<double> timeout) {
		        return msg_read(m, timeout_of("MsgChannel.read", timeout));
	        },
	        py::arg("timeout") = py::none(),
	        "The next descriptor, owned (a buffer message's buffer returns at its close()); "
	        "waits at most `timeout` seconds (None: without end). Raises TimedOut, NotOpen, "
	        "Refused, ShortTransfer.")
	    .def("try_read", try_read, "The next descriptor if one waits, else None; never waits.")
	    .def(
	        "fileno", [](const PyMsg &m) { return m.ch ? m.ch->fd() : -1; },
	        "The node's descriptor, readable while a descriptor waits; -1 once closed.")
	    .def_property_readonly("is_open", [](const PyMsg &m) { return bool(m.ch); })
	    .def(
	        "close", [](PyMsg &m) { m.shut(); }, "Closes the node.")
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PyMsg &m, py::args) { m.shut(); });
}

} // namespace ipcmpy
