// SPDX-License-Identifier: MIT
//
// ipcm.AnonChannel: sends to ports 2..254, and the queue that the library's
// receive thread fills without the interpreter's lock.
#include <poll.h>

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

// Binds the anonymous channel to Python around one optional queue, q, which the constructor fills
// and shut() empties. The sends reach the channel through open() and the receives go through
// pop(); both raise not_open once q is empty. The blocking get is built from the non-blocking pop
// and a poll on the queue's descriptor, repeated in slices. The interpreter's lock is given up
// around the opening, the closing and the poll, and is held again wherever a result is examined or
// an error raised.
PyAnon::PyAnon(std::shared_ptr<Core> core, size_t queue_size) : Owned(core, 1)
{
	// The lambda limits the unlocked stretch to the open itself: nogil is destroyed on return, so
	// the lock is back before r is looked at.
	auto r = [&] {
		py::gil_scoped_release nogil;
		return ipcm::AnonQueue::open(*core->port, queue_size);
	}();
	flush_log();
	if (!r)
		raise_error(r.error(), "AnonChannel");
	q.emplace(std::move(*r));
}

// A second call finds q empty and does nothing, so close() inside a with block followed by
// __exit__ is harmless.
void PyAnon::shut()
{
	if (!q)
		return;
	{
		py::gil_scoped_release nogil;
		q->close();
	}
	// From here on is_open is false, fileno gives -1, and queue_size and dropped read 0: the drop
	// count goes with the queue, so it has to be read before closing.
	q.reset();
	flush_log();
}

// The reference points into q and is valid only until shut() resets it. The senders call this
// before converting their arguments, so a closed channel is reported ahead of a bad port or id.
ipcm::AnonChannel &PyAnon::open(const char *call)
{
	if (!q)
		raise_error(ipcm::errc::not_open, call);
	return q->channel();
}

// Has three outcomes: a message, null when the queue is merely empty, or an exception. anon_get()
// relies on null meaning "wait and try again".
std::unique_ptr<PyReceived> PyAnon::pop(const char *call)
{
	if (!q)
		raise_error(ipcm::errc::not_open, call);
	auto r = q->try_pop();
	if (r)
		return std::make_unique<PyReceived>(core(), std::move(*r));
	if (r.error() != ipcm::errc::would_block)
		raise_error(r.error(), call);
	return nullptr;
}

namespace
{

std::unique_ptr<PyReceived> anon_get(PyAnon &a, std::optional<milliseconds> timeout)
{
	using clock = std::chrono::steady_clock;
	// Without a timeout, max() is only a filler: the subtraction below is then skipped, so it
	// cannot overflow.
	const auto end = timeout ? clock::now() + *timeout : clock::time_point::max();
	for (;;) {
		// The queue is tried before the clock, so a timeout of 0 still returns a message that is
		// already waiting and raises timed_out only when there is none.
		if (auto m = a.pop("AnonChannel.get"))
			return m;
		// The cast drops fractions of a millisecond: with 0.6 ms left the count is 0 and the wait
		// ends there. Without a timeout each round gets a full slice.
		auto left =
		    timeout ? std::chrono::duration_cast<milliseconds>(end - clock::now()) : slice;
		if (left.count() <= 0)
			raise_error(ipcm::errc::timed_out, "AnonChannel.get");
		{
			py::gil_scoped_release nogil;
			pollfd p = {a.q->fd(), POLLIN, 0};
			// The result is not needed: after a message, a timeout or an interrupted call alike,
			// the loop goes back to pop(). Capping the wait at slice bounds how long a signal or a
			// close from another thread goes unnoticed.
			poll(&p, 1, static_cast<int>(std::min(left, slice).count()));
		}
		// Python's signal handlers run only when asked for with the lock held; without this,
		// Ctrl-C could not end a get() that has no timeout.
		if (PyErr_CheckSignals() != 0)
			throw py::error_already_set();
	}
}

void send(PyAnon &a, const py::int_ &port, const py::int_ &msg_id, PyBuffer &b)
{
	const char *call = "AnonChannel.send";
	ipcm::AnonChannel &ch = a.open(call);
	const uint8_t to = anon_port_arg(port, call);
	const uint8_t id = msg_id_arg(msg_id, call);
	send_buffer(b, call, [&](ipcm::Buffer &&x) { return ch.send(to, id, std::move(x)); });
}

void send_bytes(PyAnon &a, const py::int_ &port, const py::int_ &msg_id, const py::buffer &data)
{
	const char *call = "AnonChannel.send_bytes";
	ipcm::AnonChannel &ch = a.open(call);
	const uint8_t to = anon_port_arg(port, call);
	const uint8_t id = msg_id_arg(msg_id, call);
	// Filled last, so that a bad port or id is refused before a pool buffer is taken and the data
	// copied.
	ipcm::Buffer b = filled(a.core(), data, call);
	ipcm::SendResult r = ch.send(to, id, std::move(b));
	flush_log();
	if (!r)
		raise_error(r.error(), call);
}

void send_param(PyAnon &a, const py::int_ &port, const py::int_ &msg_id, const py::int_ &value)
{
	const char *call = "AnonChannel.send_param";
	ipcm::AnonChannel &ch = a.open(call);
	// The three conversions are arguments of one call, so their order is unspecified: with several
	// bad values, which one is reported is not fixed.
	check_result(ch.send_param(anon_port_arg(port, call), msg_id_arg(msg_id, call),
	                           param_arg(value, call)),
	             call);
}

} // namespace

void bind_anon(py::module_ &m)
{
	py::class_<PyAnon>(m, "AnonChannel",
	                   R"(The anonymous channel: sends to ports 2..254, and what arrives.

The library's receive thread puts each arriving message into a bounded
queue (no Python runs there, nothing is copied); get(), try_get(), fileno()
(readable while a message waits) and `async for` take them, each a
Received that owns its buffer. A message that finds the queue full is
dropped, its buffer returned, and counted in `dropped`. A context
manager.)")
	    .def(py::init([](PyPort &p, const py::int_ &queue_size) {
		         // Must come before the constructor, which dereferences core->port without a check
		         // of its own.
		         p.core->check("AnonChannel");
		         const uint64_t n = int_arg(queue_size, "AnonChannel", "queue_size", 1,
		                                    INT32_MAX, "1 or more");
		         return std::make_unique<PyAnon>(p.core, static_cast<size_t>(n));
	         }),
	         py::arg("port"), py::arg("queue_size") = py::int_(64),
	         "Opens the channel on an open Port. Raises NotOpen, Busy, Refused.")
	    .def("send", send, py::arg("port"), py::arg("msg_id"), py::arg("buffer"),
	         "Sends the buffer whole; the receiving side owns it then. Raises "
	         "InvalidArgument (port outside 2..254), NotOpen, Refused; the buffer stays "
	         "yours on failure.")
	    .def("send_bytes", send_bytes, py::arg("port"), py::arg("msg_id"), py::arg("data"),
	         "Copies `data` into a pool buffer and sends it.")
	    .def("send_param", send_param, py::arg("port"), py::arg("msg_id"), py::arg("value"),
	         "Sends a parameter message.")
	    .def(
	        "get",
	        [](PyAnon &a, std::optional<double> timeout) {
		        return anon_get(a, timeout_of("AnonChannel.get", timeout));
	        },
	        py::arg("timeout") = py::none(),
	        "The next message, a Received; waits at most `timeout` seconds (None: without "
	        "end). Raises TimedOut, NotOpen.")
	    .def(
	        "try_get", [](PyAnon &a) { return a.pop("AnonChannel.try_get"); },
	        "The next message, or None at once. Raises NotOpen.")
	    .def(
	        "fileno", [](const PyAnon &a) { return a.q ? a.q->fd() : -1; },
	        "A descriptor readable while a message waits in the queue; -1 once closed.")
	    .def_property_readonly("is_open", [](const PyAnon &a) { return bool(a.q); })
	    .def_property_readonly("queue_size",
	                           [](const PyAnon &a) { return a.q ? a.q->capacity() : 0; })
	    .def_property_readonly(
	        "dropped", [](const PyAnon &a) { return a.q ? a.q->dropped() : 0; },
	        "Messages dropped because the queue was full.")
	    .def(
	        "close", [](PyAnon &a) { a.shut(); },
	        "Stops the receive thread, returns the buffers of the messages still queued and "
	        "closes the node.")
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PyAnon &a, py::args) { a.shut(); });
}

} // namespace ipcmpy
