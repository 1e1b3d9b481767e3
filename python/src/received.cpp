// SPDX-License-Identifier: MIT
//
// ipcm.Received, a message received that owns its buffer.
#include <string>

#include <pybind11/pybind11.h>

#include "buffer_protocol.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

// Owns one received message and shows its payload to Python in place. It registers with rank 0, so
// closing the Port gives its buffer back before the channels close. The payload can be reached
// through the buffer protocol or through view(), whose memoryviews close_now() releases before it
// lets the message go. No destructor is needed for the views: a live memoryview holds a reference
// to its object, which therefore cannot go away first.
PyReceived::PyReceived(std::shared_ptr<Core> core, ipcm::Received &&m)
    : Owned(std::move(core), 0), msg(std::move(m))
{
}

void PyReceived::close_now(bool force)
{
	// Comes before the reset, since a view left usable would point at memory already back in the
	// pool. Without `force` it may raise BufferError, and the message then keeps its buffer.
	release_views("Received.close", force);
	msg.reset();
}

namespace
{

const char *kind_name(ipcm::Kind k)
{
	return k == ipcm::Kind::param ? "param" : "buffer";
}

// Gives, for example, "<ipcm.Received port 5 msg_id 9 param 42>" for a parameter and
// "<ipcm.Received port 5 msg_id 9 buffer len 128>" for a payload of 128 bytes.
std::string repr(const PyReceived &r)
{
	return "<ipcm.Received port " + std::to_string(r.msg.port()) + " msg_id " +
	       std::to_string(r.msg.id()) + " " + kind_name(r.msg.kind()) +
	       (r.msg.is_param() ? " " + std::to_string(r.msg.param())
	                         : " len " + std::to_string(r.msg.payload().size())) +
	       ">";
}

} // namespace

void bind_received(py::module_ &m)
{
	auto received = py::class_<PyReceived>(
	    m, "Received", py::buffer_protocol(),
	    R"(A message received: read whole from the message channel, or taken from
the anonymous channel's queue.

A buffer message's payload lies in place in the pool (memoryview(msg),
msg.payload, bytes(msg)): the message owns its buffer, which returns to
the pool at close(), at the end of a with block, when the object goes
away or when its Port closes.)");
	buffer_slots<PyReceived>(received, false);
	received.def_property_readonly("port", [](const PyReceived &r) { return r.msg.port(); })
	    .def_property_readonly("msg_id", [](const PyReceived &r) { return r.msg.id(); })
	    .def_property_readonly("kind", [](const PyReceived &r) { return r.msg.kind(); })
	    .def_property_readonly("is_param", [](const PyReceived &r) { return r.msg.is_param(); })
	    .def_property_readonly(
	        "param", [](const PyReceived &r) { return r.msg.param(); },
	        "The parameter of a parameter message; 0 for a buffer message.")
	    .def_property_readonly(
	        "payload", [](py::object self) { return py::cast<PyReceived &>(self).view(self); },
	        "A read-only memoryview of the payload in place; released at close().")
	    .def(
	        "tobytes",
	        [](const PyReceived &r) {
		        auto p = r.msg.payload();
		        // The bytes object has its own copy, so it stays valid after close(), where the
		        // views from `payload` do not.
		        return py::bytes(reinterpret_cast<const char *>(p.data()), p.size());
	        },
	        "A copy of the payload.")
	    .def("__len__", [](const PyReceived &r) { return r.msg.payload().size(); })
	    .def(
	        "close", [](PyReceived &r) { r.close_now(false); },
	        "Returns the buffer to the pool now.")
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PyReceived &r, py::args) { r.close_now(false); })
	    .def("__repr__", repr);
}

} // namespace ipcmpy
