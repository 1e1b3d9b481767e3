// SPDX-License-Identifier: MIT
//
// ipcm.Port, the port core's set-up, and ipcm.Kind.
#include <pybind11/pybind11.h>

#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

namespace
{

// Opens the port core and hands out pool buffers from it. open_port() builds the Core that a
// PyPort holds, and channels, buffers and messages share that Core, so it lives on while one of
// them does, even if the Port object is gone. Closing goes through Core::close(), which closes
// them before the port.
std::shared_ptr<Core> open_port()
{
	auto core = std::make_shared<Core>();
	auto r = [] {
		// Opening runs without the interpreter's lock; the lock is back when the lambda returns,
		// as flush_log() and raise_error() need it.
		py::gil_scoped_release nogil;
		return ipcm::Port::open();
	}();
	flush_log();
	if (!r)
		raise_error(r.error(), "Port");
	// Set only on success. After a failure the Core goes away with an empty `port`, and its
	// destructor has nothing to close.
	core->port.emplace(std::move(*r));
	return core;
}

std::unique_ptr<PyBuffer> take_buffer(const std::shared_ptr<Core> &core, const py::int_ &size)
{
	// A closed Port is reported before the size is looked at. A size of 0 is accepted; 4096 raises
	// InvalidArgument, as it is over the limit of 4095.
	core->check("Port.buffer");
	auto r = ipcm::Buffer::take(int_arg(size, "Port.buffer", "size", 0, IPCM_MSG_LEN_MAX,
	                                    "0..4095 (the largest buffer, MSG_LEN_MAX)"));
	flush_log();
	if (!r)
		raise_error(r.error(), "Port.buffer");
	return std::make_unique<PyBuffer>(core, std::move(*r));
}

void close_port(PyPort &p)
{
	// Not forced, so memory still exported raises BufferError; the exit's clean-up passes true
	// instead.
	p.core->close(false);
	flush_log();
}

} // namespace

void bind_port(py::module_ &m)
{
	py::enum_<ipcm::Kind>(
	    m, "Kind", "What a descriptor carries: a payload in a pool buffer, or a parameter.")
	    .value("BUFFER", ipcm::Kind::buffer)
	    .value("PARAM", ipcm::Kind::param);

	// `__enter__` returns by reference so that the with block works on this same Port. `__exit__`
	// returns None, so an exception raised inside the block goes on to the caller.
	py::class_<PyPort>(m, "Port",
	                   R"(The port core's set-up: the core node and the mapped window.

One Port per process (a second one raises Busy). Channels, buffers and
received messages are opened from it; close() closes them first, in order,
then the port core. A context manager; closed at the interpreter's exit
when still open.)")
	    .def(py::init([] { return PyPort{open_port()}; }),
	         "Opens the port core. Raises Busy, Refused (a node cannot be opened or the "
	         "driver refused a request).")
	    .def("close", close_port,
	         "Closes every channel, buffer and message opened from this Port, then the port "
	         "core. Raises BufferError while a buffer's memory is still exported.")
	    .def_property_readonly("is_open", [](const PyPort &p) { return p.core->is_open(); })
	    .def(
	        "fileno", [](const PyPort &p) { return p.core->fd(); },
	        "The core node's descriptor; -1 once closed.")
	    .def(
	        "buffer", [](PyPort &p, const py::int_ &size) { return take_buffer(p.core, size); },
	        py::arg("size"),
	        "A pool buffer of `size` bytes (at most 4095). Raises InvalidArgument, "
	        "BufferUnavailable, NotOpen.")
	    .def(
	        "__enter__", [](PyPort &p) -> PyPort & { return p; },
	        py::return_value_policy::reference)
	    .def("__exit__", [](PyPort &p, py::args) { close_port(p); });
}

} // namespace ipcmpy
