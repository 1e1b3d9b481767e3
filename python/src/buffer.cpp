// SPDX-License-Identifier: MIT
//
// ipcm.Buffer, one pool buffer written in place and sent whole.
#include <cstring>
#include <string>

#include <pybind11/pybind11.h>

#include "buffer_protocol.hpp"
#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

// Wraps one pool buffer as a Python object that holds it in buf until it is sent or closed. An
// empty buf means the memory is gone, and the sent flag only tells which way it went. Closing and
// sending both release the exported views first, so no memoryview outlives the buffer's ownership.
// filled() serves callers that have plain Python data instead: it takes a fresh pool buffer and
// copies the data in.
PyBuffer::PyBuffer(std::shared_ptr<Core> core, ipcm::Buffer &&b)
    : Owned(std::move(core), 0), buf(std::move(b))
{
}

// No views need releasing here: each export holds a reference to this object, so it cannot be
// destroyed while one exists.
PyBuffer::~PyBuffer()
{
	buf.reset();
}

// The views go first: if release_views() throws, buf is untouched and the object still owns its
// memory.
void PyBuffer::close_now(bool force)
{
	release_views("Buffer.close", force);
	buf.reset();
}

// Meaningful only once buf is empty: for a buffer still owned, sent is false and the answer would
// be "closed".
const char *PyBuffer::gone_why() const
{
	return sent ? "the buffer was sent already: it is the receiving side's now"
	            : "the buffer was closed: it is back in the pool";
}

void PyBuffer::check_owned(const char *call) const
{
	if (!buf)
		raise_invalid(call,
		              std::string(gone_why()) + "; take a new one with Port.buffer()");
}

// Returns a reference, not a moved buffer: buf keeps its contents until the caller actually moves
// from it. The sent flag is not touched here.
ipcm::Buffer &&PyBuffer::hand_over(const char *call)
{
	check_owned(call);
	release_views(call, false);
	return std::move(buf);
}

ipcm::Buffer filled(const std::shared_ptr<Core> &core, const py::buffer &data, const char *call)
{
	core->check(call);
	py::buffer_info info = data.request();
	// Counts bytes, not elements: an array of 100 four-byte integers gives 400.
	size_t n = static_cast<size_t>(info.size * info.itemsize);
	if (n > IPCM_MSG_LEN_MAX)
		raise_invalid(call, "data: 0..4095 bytes (the largest buffer, MSG_LEN_MAX), got " +
		                        std::to_string(n));
	auto r = ipcm::Buffer::take(n);
	flush_log();
	if (!r)
		raise_error(r.error(), call);
	// An empty object may export a null pointer, which memcpy must not be given even for 0 bytes.
	if (n)
		std::memcpy(r->data().data(), info.ptr, n);
	return std::move(*r);
}

namespace
{

void write(PyBuffer &b, const py::buffer &data, const py::int_ &offset_arg)
{
	// Checked first, because an emptied buffer has size 0 and would otherwise be reported as a bad
	// offset.
	b.check_owned("Buffer.write");
	const std::string range = "0.." + std::to_string(b.buf.size()) + " (the buffer's size)";
	const size_t offset = static_cast<size_t>(
	    int_arg(offset_arg, "Buffer.write", "offset", 0, b.buf.size(), range.c_str()));
	py::buffer_info info = data.request();
	size_t n = static_cast<size_t>(info.size * info.itemsize);
	// The offset is at most the size, so the subtraction cannot wrap, whereas offset + n could.
	// With size 16 and offset 10, 6 bytes fit and 7 are refused; offset 16 accepts only empty
	// data.
	if (n > b.buf.size() - offset)
		raise_invalid("Buffer.write",
		              std::to_string(n) + " bytes at offset " + std::to_string(offset) +
		                  " run past the buffer's " + std::to_string(b.buf.size()));
	std::memcpy(b.buf.data().data() + offset, info.ptr, n);
}

} // namespace

void bind_buffer(py::module_ &m)
{
	auto buffer = py::class_<PyBuffer>(m, "Buffer", py::buffer_protocol(),
	                                   R"(One pool buffer, writable in place.

The buffer protocol gives the pool memory itself (memoryview(buffer),
buffer.view()): no copy. A send hands the buffer to the receiving side:
the views made by view() are released then (using one raises ValueError),
and a send while memory is exported otherwise raises BufferError. close()
(or the end of a with block) returns an unsent buffer to the pool.)");
	// Replaces the slots that py::buffer_protocol() installed, so that each export is counted in
	// exports.
	buffer_slots<PyBuffer>(buffer, true);
	buffer
	    .def_property_readonly(
	        "size", [](const PyBuffer &b) { return b.buf.size(); },
	        "Bytes in the buffer; 0 once sent or closed.")
	    .def("__len__", [](const PyBuffer &b) { return b.buf.size(); })
	    .def_property_readonly(
	        "pos", [](const PyBuffer &b) { return b.buf.pos(); },
	        "Pool position of the buffer.")
	    .def_property_readonly(
	        "owned", [](const PyBuffer &b) { return bool(b.buf); },
	        "True until the buffer is sent or closed.")
	    .def("write", write, py::arg("data"), py::arg("offset") = py::int_(0),
	         "Copies `data` into the buffer at `offset`.")
	    .def(
	        "close", [](PyBuffer &b) { b.close_now(false); },
	        "Returns the buffer to the pool unless it was sent.")
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PyBuffer &b, py::args) { b.close_now(false); });
	// view() needs the Python object itself.
	buffer.attr("view") =
	    py::cpp_function([](py::object self) { return py::cast<PyBuffer &>(self).view(self); },
	                     py::is_method(buffer), py::name("view"),
	                     "A writable memoryview of the pool memory, released when the buffer "
	                     "is sent or closed.");
}

} // namespace ipcmpy
