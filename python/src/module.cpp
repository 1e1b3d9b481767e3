// SPDX-License-Identifier: MIT
//
// _ipcm: the compiled part of the ipcm package, over ipcm.hpp. The Python
// side (ipcm/__init__.py) adds the errors, the log's routing, asyncio and
// the exit's clean-up.
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ipcm.hpp"
#include "ipcm/anon_queue.hpp"
#include "log_route.hpp"
#include "owners.hpp"

namespace py = pybind11;
using namespace ipcmpy;
using std::chrono::milliseconds;

namespace
{

// ---------------------------------------------------------------------------
// Timeouts: None waits without end; seconds otherwise.

std::optional<milliseconds> timeout_of(std::optional<double> seconds)
{
	// No value means no deadline; the waiting loops then run until a message, an error or a signal
	// ends them.
	if (!seconds)
		return std::nullopt;
	// Written as a negated >= so that NaN, which fails every comparison, is refused as well. The
	// upper limit keeps the deadline arithmetic in range: 1e9 seconds are 1e12 milliseconds, or
	// 1e18 nanoseconds.
	if (!(*seconds >= 0) || *seconds > 1e9)
		throw py::value_error("timeout: seconds, 0 or more, or None");
	// Rounded up so that a short positive timeout does not turn into a mere poll: 0.0004 s is 0.4
	// ms and becomes 1 ms, while 0 stays 0.
	return milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
}

// Waits in slices, so that Ctrl-C (a signal's Python handler) is taken.
constexpr milliseconds slice{100};

// ---------------------------------------------------------------------------
// Owners

struct PyPort {
	// Shared with everything opened from this port, so the Core outlives the Python Port object
	// while a channel, buffer or message still refers to it.
	std::shared_ptr<Core> core;
};

// A pool buffer owned from Python. Two conditions govern it: buf says whether the memory is still
// ours, and the export count says whether Python still looks at it. Giving the memory up, by close
// or by send, has to deal with the views first.
class PyBuffer final : public Owned, public Exported
{
public:
	PyBuffer(std::shared_ptr<Core> core, ipcm::Buffer &&b)
	    : Owned(std::move(core), 0), buf(std::move(b))
	{
	}
	// Runs before the Owned base is destroyed, so the buffer goes back while the core is still
	// held.
	~PyBuffer() override { buf.reset(); }
	void close_now(bool force) override
	{
		// Views go first because they point straight into the pool memory that reset() gives up.
		release_views("Buffer.close", force);
		buf.reset();
	}
	// Before the buffer is handed over: no view may outlive its ownership.
	ipcm::Buffer &&hand_over(const char *call)
	{
		// Catches a second send of the same object, as well as a send after close.
		if (!buf)
			raise_error(ipcm::errc::invalid_argument, call);
		// Not forced, unlike a close at exit: a send must not pull memory from under a view that
		// Python code still uses.
		release_views(call, false);
		// Returns a reference, not a new Buffer: buf is emptied only when the receiving call moves
		// from it.
		return std::move(buf);
	}
	// A send that failed gives the buffer back.
	void take_back(ipcm::Buffer &&b) { buf = std::move(b); }

	// Tests false once sent or closed; the methods use that as the sign that the memory is no
	// longer theirs.
	ipcm::Buffer buf;
};

// A message handed to Python, with its payload left in place. It follows the same rule as
// PyBuffer: views are released before the message is reset. There is no hand-over, since a
// received message is not sent on.
class PyReceived final : public Owned, public Exported
{
public:
	PyReceived(std::shared_ptr<Core> core, ipcm::Received &&m)
	    : Owned(std::move(core), 0), msg(std::move(m))
	{
	}
	void close_now(bool force) override
	{
		release_views("Received.close", force);
		msg.reset();
	}

	ipcm::Received msg;
};

// The memory of either, for the buffer protocol.
template <class T> int get_buffer(PyObject *self, Py_buffer *view, int flags, bool writable)
{
	T *o = nullptr;
	// CPython calls this slot as a C function, so a C++ exception must not leave it; a failed cast
	// becomes a BufferError.
	try {
		o = py::cast<T *>(py::handle(self));
	} catch (...) {
		PyErr_SetString(PyExc_BufferError, "not an ipcm object");
		// The buffer protocol requires obj to be null when the request fails, so that the caller
		// does not try to release the view.
		view->obj = nullptr;
		return -1;
	}
	std::span<const std::byte> mem;
	if constexpr (std::is_same_v<T, PyBuffer>)
		mem = o->buf.data();
	else
		mem = o->msg.payload();
	if constexpr (std::is_same_v<T, PyBuffer>) {
		// Without this test a sent or closed buffer would export an empty view as if that were its
		// content.
		if (!o->buf) {
			PyErr_SetString(PyExc_BufferError,
			                "the buffer is no longer this owner's (sent or closed)");
			view->obj = nullptr;
			return -1;
		}
	}
	// Stores a new reference to self in the view, which keeps the object alive as long as the
	// view. With the read-only argument at 1, a request for writable memory fails with
	// BufferError.
	int rc = PyBuffer_FillInfo(view, self, const_cast<std::byte *>(mem.data()),
	                           static_cast<Py_ssize_t>(mem.size()), writable ? 0 : 1, flags);
	if (rc == 0)
		o->exports++;
	return rc;
}

template <class T> void release_buffer(PyObject *self, Py_buffer *)
{
	// Undoes the increment in get_buffer, once for each view given out.
	py::cast<T *>(py::handle(self))->exports--;
}

template <class T, class Cls> void buffer_slots(Cls &cls, bool writable)
{
	auto *ht = reinterpret_cast<PyHeapTypeObject *>(cls.ptr());
	// The slots are plain function pointers, so the lambdas capture nothing and the writable flag
	// is chosen here, between two of them. These assignments replace the slots that
	// py::buffer_protocol() installed, so this has to run after the class is created.
	ht->as_buffer.bf_getbuffer =
	    writable
	        ? [](PyObject *s, Py_buffer *v, int f) { return get_buffer<T>(s, v, f, true); }
	        : [](PyObject *s, Py_buffer *v, int f) { return get_buffer<T>(s, v, f, false); };
	ht->as_buffer.bf_releasebuffer = release_buffer<T>;
	// Points the type at the table inside its own heap type object, where the two slots above were
	// just written.
	reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_as_buffer = &ht->as_buffer;
}

// The anonymous channel together with its queue. q is filled by the constructor and emptied by
// shut(), and the calls that need the channel go through open() or pop(), which raise not_open
// once q is empty.
class PyAnon final : public Owned
{
public:
	// core is copied into the base, not moved, because the constructor still uses it below.
	PyAnon(std::shared_ptr<Core> core, size_t queue_size) : Owned(core, 1)
	{
		// Refused before anything is opened, so there is nothing to undo.
		if (queue_size == 0)
			throw py::value_error("queue_size: 1 or more");
		auto r = [&] {
			// Other Python threads can run while the node is opened. The scope ends with the
			// lambda, so the interpreter's lock is held again for flush_log() and raise_error().
			py::gil_scoped_release nogil;
			return ipcm::AnonQueue::open(*core->port, queue_size);
		}();
		// Comes before the error test so that the lines logged by a failed open reach Python ahead
		// of the exception.
		flush_log();
		if (!r)
			raise_error(r.error(), "AnonChannel");
		q.emplace(std::move(*r));
	}
	~PyAnon() override { shut(); }
	void close_now(bool) override { shut(); }
	void shut()
	{
		// Makes shut() repeatable: close(), the end of a with block and the destructor may all
		// call it on one object.
		if (!q)
			return;
		{
			// Closing stops the receive thread, so the interpreter's lock is let go meanwhile and
			// other Python threads are not held up.
			py::gil_scoped_release nogil;
			q->close();
		}
		// Done after the close and with the lock held again; from here on the calls see the
		// channel as closed.
		q.reset();
		flush_log();
	}
	ipcm::AnonChannel &open(const char *call)
	{
		// The address of the channel is only valid while q is filled, so callers fetch it anew for
		// each call and do not store it.
		if (!q)
			raise_error(ipcm::errc::not_open, call);
		return q->channel();
	}
	// The oldest queued message, or null when none waits.
	std::unique_ptr<PyReceived> pop(const char *call)
	{
		if (!q)
			raise_error(ipcm::errc::not_open, call);
		auto r = q->try_pop();
		// The new object shares the core, so the message can outlive this channel object.
		if (r)
			return std::make_unique<PyReceived>(core(), std::move(*r));
		// An empty queue is a normal outcome, not an error; the null returned below becomes None
		// in Python.
		if (r.error() != ipcm::errc::would_block)
			raise_error(r.error(), call);
		return nullptr;
	}

	// Empty means closed; is_open, fileno() and the counters read it directly.
	std::optional<ipcm::AnonQueue> q;
};

// The message channel, opened and closed in the same steps as PyAnon but with no queue: reads go
// straight to the node. ch is empty once closed.
class PyMsg final : public Owned
{
public:
	explicit PyMsg(std::shared_ptr<Core> core) : Owned(core, 1)
	{
		auto r = [&] {
			// The open may take a while in the kernel, so other Python threads are let in.
			py::gil_scoped_release nogil;
			return ipcm::MsgChannel::open(*core->port);
		}();
		flush_log();
		if (!r)
			raise_error(r.error(), "MsgChannel");
		// Reached only on success; after a failed open the object is never completed and Python
		// sees just the exception.
		ch.emplace(std::move(*r));
	}
	~PyMsg() override { shut(); }
	void close_now(bool) override { shut(); }
	void shut()
	{
		// A second close finds ch empty and returns at once.
		if (!ch)
			return;
		{
			py::gil_scoped_release nogil;
			ch->close();
		}
		// Follows the close so that later calls find ch empty and raise not_open.
		ch.reset();
		flush_log();
	}
	ipcm::MsgChannel &open(const char *call)
	{
		if (!ch)
			raise_error(ipcm::errc::not_open, call);
		return *ch;
	}

	std::optional<ipcm::MsgChannel> ch;
};

// The system channel. It keeps the same optional-as-open-flag scheme as the other two, but closes
// with the interpreter's lock held and does the work in close_now() itself.
class PySys final : public Owned
{
public:
	explicit PySys(std::shared_ptr<Core> core) : Owned(core, 1)
	{
		auto r = [&] {
			py::gil_scoped_release nogil;
			return ipcm::SysChannel::open(*core->port);
		}();
		flush_log();
		if (!r)
			raise_error(r.error(), "SysChannel");
		ch.emplace(std::move(*r));
	}
	// Called from the destructor, this resolves to PySys's own close_now(), as the class is final.
	~PySys() override { close_now(false); }
	void close_now(bool) override
	{
		// Only the close depends on ch; the reset and the flush do no harm on a channel already
		// closed.
		if (ch)
			ch->close();
		ch.reset();
		flush_log();
	}
	ipcm::SysChannel &open(const char *call)
	{
		if (!ch)
			raise_error(ipcm::errc::not_open, call);
		return *ch;
	}

	std::optional<ipcm::SysChannel> ch;
};

// ---------------------------------------------------------------------------
// Calls

std::shared_ptr<Core> open_port()
{
	// Made before the open, but its port stays empty until the open succeeds, so a failure just
	// drops the Core.
	auto core = std::make_shared<Core>();
	auto r = [] {
		// The lambda confines the release to the open itself; what follows touches Python and
		// needs the lock.
		py::gil_scoped_release nogil;
		return ipcm::Port::open();
	}();
	flush_log();
	if (!r)
		raise_error(r.error(), "Port");
	// From here the Core counts as holding a port, which the channel constructors dereference.
	core->port.emplace(std::move(*r));
	return core;
}

std::unique_ptr<PyBuffer> take_buffer(const std::shared_ptr<Core> &core, size_t size)
{
	// Has to come first: a pool buffer can only be taken while the port core is set up.
	core->check("Port.buffer");
	auto r = ipcm::Buffer::take(size);
	flush_log();
	if (!r)
		raise_error(r.error(), "Port.buffer");
	// The object shares the core, which keeps the Core alive until the buffer object is gone.
	return std::make_unique<PyBuffer>(core, std::move(*r));
}

// A buffer holding a copy of `data`.
ipcm::Buffer filled(const std::shared_ptr<Core> &core, const py::buffer &data, const char *call)
{
	core->check(call);
	py::buffer_info info = data.request();
	// size counts elements, not bytes: ten 4-byte integers give 10 * 4 = 40.
	size_t n = static_cast<size_t>(info.size * info.itemsize);
	auto r = ipcm::Buffer::take(n);
	flush_log();
	if (!r)
		raise_error(r.error(), call);
	// An empty source may come with a null pointer, which memcpy must not be given even for 0
	// bytes.
	if (n)
		std::memcpy(r->data().data(), info.ptr, n);
	return std::move(*r);
}

// The common path of send and write for a caller's buffer. The views are released and ownership is
// offered to send(); if the call fails, the buffer moves back into the same Python object before
// the exception is raised.
template <class Send> void send_buffer(PyBuffer &b, const char *call, Send send)
{
	ipcm::SendResult r = send(b.hand_over(call));
	// Runs before the result is looked at, so the log lines of the send come before any exception.
	flush_log();
	if (!r) {
		// Has to precede raise_error(), which leaves the function; otherwise the buffer would end
		// with r instead of returning to its owner. Views released by the hand-over are not
		// restored.
		b.take_back(std::move(r.buffer()));
		raise_error(r.error(), call);
	}
}

// The operation has already run when this is entered, as its result is the argument; what remains
// is to pass on its log lines and then its error.
void check_result(ipcm::Result<void> r, const char *call)
{
	flush_log();
	if (!r)
		raise_error(r.error(), call);
}

uint8_t port_arg(unsigned v)
{
	// Taking an unsigned and testing it before the cast means 256 is refused instead of being sent
	// as port 0.
	if (v > 255)
		throw py::value_error("port: 0..255");
	return static_cast<uint8_t>(v);
}

uint8_t msg_id_arg(unsigned v)
{
	// Tested before the cast for the same reason as the port; 127 is the largest value that fits
	// in 7 bits.
	if (v > 127)
		throw py::value_error("msg_id: 0..127 (7 bits on the wire)");
	return static_cast<uint8_t>(v);
}

// The next descriptor, waiting at most `timeout` (none: without end).
std::unique_ptr<PyReceived> msg_read(PyMsg &m, std::optional<milliseconds> timeout)
{
	using clock = std::chrono::steady_clock;
	ipcm::MsgChannel &ch = m.open("MsgChannel.read");
	// Fixed once, so that the slices, signals and early wake-ups do not lengthen the total wait.
	// Without a timeout the value is never used.
	const auto end = timeout ? clock::now() + *timeout : clock::time_point::max();
	for (;;) {
		// A 250 ms timeout waits about 100, 100 and 50 ms. Between slices the loop comes back to
		// Python for log lines and signals.
		milliseconds wait = slice;
		if (timeout) {
			auto left = std::chrono::duration_cast<milliseconds>(end - clock::now());
			// A deadline already past gives a wait of 0, not a negative one, so even a timeout of
			// 0 makes one attempt to read.
			wait = left.count() < 0 ? milliseconds(0) : std::min(left, slice);
		}
		auto r = [&] {
			// Without a wait there is no reason to release and retake the interpreter's lock.
			if (wait.count() == 0)
				return ch.read_for(wait);
			py::gil_scoped_release nogil;
			return ch.read_for(wait);
		}();
		flush_log();
		if (r)
			return std::make_unique<PyReceived>(m.core(), std::move(*r));
		// Only the end of a slice continues the loop; other errors are raised at once.
		if (r.error() != ipcm::errc::timed_out)
			raise_error(r.error(), "MsgChannel.read");
		// Tested after the read, so a descriptor that arrives in the last slice is returned and
		// not lost to the timeout.
		if (timeout && clock::now() >= end)
			raise_error(ipcm::errc::timed_out, "MsgChannel.read");
		// Python runs its signal handlers here. A non-zero result means a handler raised, for
		// instance KeyboardInterrupt, and that exception is passed on.
		if (PyErr_CheckSignals() != 0)
			throw py::error_already_set();
	}
}

std::unique_ptr<PyReceived> anon_get(PyAnon &a, std::optional<milliseconds> timeout)
{
	using clock = std::chrono::steady_clock;
	const auto end = timeout ? clock::now() + *timeout : clock::time_point::max();
	for (;;) {
		// Tried before the deadline is looked at, so a timeout of 0 still returns a message that
		// is already queued. It also raises not_open if the channel was closed during the last
		// wait.
		if (auto m = a.pop("AnonChannel.get"))
			return m;
		// Without a timeout this is a full slice each time, so the test below cannot fire. With
		// one, the cast cuts off fractions, so less than 1 ms left counts as expired.
		auto left =
		    timeout ? std::chrono::duration_cast<milliseconds>(end - clock::now()) : slice;
		if (left.count() <= 0)
			raise_error(ipcm::errc::timed_out, "AnonChannel.get");
		{
			py::gil_scoped_release nogil;
			pollfd p = {a.q->fd(), POLLIN, 0};
			// The result is not needed: whether a message came, the slice ran out or a signal
			// interrupted, the loop goes round and pop() decides. Another thread may have taken
			// the message first, and then the wait simply goes on.
			poll(&p, 1, static_cast<int>(std::min(left, slice).count()));
		}
		// Lets Ctrl-C end a wait without a timeout within about one slice.
		if (PyErr_CheckSignals() != 0)
			throw py::error_already_set();
	}
}

const char *kind_name(ipcm::Kind k)
{
	return k == ipcm::Kind::param ? "param" : "buffer";
}

} // namespace

PYBIND11_MODULE(_ipcm, m)
{
	m.doc() = "The compiled part of the ipcm package; use the package (import ipcm).";

	// Registered ahead of the classes because Received.kind returns this type, and pybind11 can
	// only convert types it knows.
	py::enum_<ipcm::Kind>(
	    m, "Kind", "What a descriptor carries: a payload in a pool buffer, or a parameter.")
	    .value("BUFFER", ipcm::Kind::buffer)
	    .value("PARAM", ipcm::Kind::param);

	// Declared before the channels, whose constructors take a Port, so that pybind11 can show its
	// Python name in their signatures.
	py::class_<PyPort>(m, "Port",
	                   R"(The port core's set-up: the core node and the mapped window.

One Port per process (a second one raises Busy). Channels, buffers and
received messages are opened from it; close() closes them first, in order,
then the port core. A context manager; closed at the interpreter's exit
when still open.)")
	    .def(py::init([] { return PyPort{open_port()}; }),
	         "Opens the port core. Raises Busy, Refused (a node cannot be opened or the "
	         "driver refused a request).")
	    .def(
	        "close",
	        [](PyPort &p) {
		        // False asks for an unforced close, unlike _close_all at the exit.
		        p.core->close(false);
		        flush_log();
	        },
	        "Closes every channel, buffer and message opened from this Port, then the port "
	        "core. Raises BufferError while a buffer's memory is still exported.")
	    .def_property_readonly("is_open", [](const PyPort &p) { return p.core->is_open(); })
	    .def(
	        "fileno", [](const PyPort &p) { return p.core->fd(); },
	        "The core node's descriptor; -1 once closed.")
	    .def(
	        "buffer", [](PyPort &p, size_t size) { return take_buffer(p.core, size); },
	        py::arg("size"),
	        "A pool buffer of `size` bytes (at most 4095). Raises InvalidArgument, "
	        "BufferUnavailable, NotOpen.")
	    .def(
	        "__enter__", [](PyPort &p) -> PyPort & { return p; },
	        py::return_value_policy::reference)
	    .def("__exit__", [](PyPort &p, py::args) {
		    // The exception details are ignored and nothing is returned, so an exception raised in
		    // the with block carries on.
		    p.core->close(false);
		    flush_log();
	    });

	auto buffer = py::class_<PyBuffer>(m, "Buffer", py::buffer_protocol(),
	                                   R"(One pool buffer, writable in place.

The buffer protocol gives the pool memory itself (memoryview(buffer),
buffer.view()): no copy. A send hands the buffer to the receiving side:
the views made by view() are released then (using one raises ValueError),
and a send while memory is exported otherwise raises BufferError. close()
(or the end of a with block) returns an unsent buffer to the pool.)");
	// Buffers export writable memory; Received objects below export read-only memory.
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
	    .def(
	        "write",
	        [](PyBuffer &b, const py::buffer &data, size_t offset) {
		        py::buffer_info info = data.request();
		        size_t n = static_cast<size_t>(info.size * info.itemsize);
		        // Tested after the request for the source's memory and before any use of size or
		        // data, so a sent buffer gives its own error instead of a range error.
		        if (!b.buf)
			        raise_error(ipcm::errc::invalid_argument, "Buffer.write");
		        // The offset is tested first, so the subtraction cannot wrap. In a 100-byte
		        // buffer, offset 90 takes 10 bytes but not 11, and offset 100 takes only an empty
		        // source.
		        if (offset > b.buf.size() || n > b.buf.size() - offset)
			        throw py::value_error("Buffer.write: data past the buffer's end");
		        std::memcpy(b.buf.data().data() + offset, info.ptr, n);
	        },
	        py::arg("data"), py::arg("offset") = 0,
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

	auto received = py::class_<PyReceived>(
	    m, "Received", py::buffer_protocol(),
	    R"(A message received: read whole from the message channel, or taken from
the anonymous channel's queue.

A buffer message's payload lies in place in the pool (memoryview(msg),
msg.payload, bytes(msg)): the message owns its buffer, which returns to
the pool at close(), at the end of a with block, when the object goes
away or when its Port closes.)");
	// False makes the views read-only, so Python code cannot write into a received payload through
	// them.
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
		        // py::bytes copies, so the result stays valid after the message is closed, unlike
		        // the payload view.
		        return py::bytes(reinterpret_cast<const char *>(p.data()), p.size());
	        },
	        "A copy of the payload.")
	    .def("__len__", [](const PyReceived &r) { return r.msg.payload().size(); })
	    .def(
	        "close", [](PyReceived &r) { r.close_now(false); },
	        "Returns the buffer to the pool now.")
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PyReceived &r, py::args) { r.close_now(false); })
	    .def("__repr__", [](const PyReceived &r) {
		    // Gives, for example, "<ipcm.Received port 5 msg_id 3 buffer len 16>", or "... param
		    // 42>" for a parameter message.
		    return "<ipcm.Received port " + std::to_string(r.msg.port()) + " msg_id " +
		           std::to_string(r.msg.id()) + " " + kind_name(r.msg.kind()) +
		           (r.msg.is_param() ? " " + std::to_string(r.msg.param())
		                             : " len " + std::to_string(r.msg.payload().size())) +
		           ">";
	    });

	py::class_<PyAnon>(m, "AnonChannel",
	                   R"(The anonymous channel: sends to ports 2..254, and what arrives.

The library's receive thread puts each arriving message into a bounded
queue (no Python runs there, nothing is copied); get(), try_get(), fileno()
(readable while a message waits) and `async for` take them, each a
Received that owns its buffer. A message that finds the queue full is
dropped, its buffer returned, and counted in `dropped`. A context
manager.)")
	    .def(py::init([](PyPort &p, size_t queue_size) {
		         // Has to come before the constructor, which dereferences the core's port.
		         p.core->check("AnonChannel");
		         return std::make_unique<PyAnon>(p.core, queue_size);
	         }),
	         py::arg("port"), py::arg("queue_size") = 64,
	         "Opens the channel on an open Port. Raises NotOpen, Busy, Refused.")
	    .def(
	        "send",
	        [](PyAnon &a, unsigned port, unsigned msg_id, PyBuffer &b) {
		        // Fetched before send_buffer() so that a closed channel raises while the buffer's
		        // views are still untouched.
		        ipcm::AnonChannel &ch = a.open("AnonChannel.send");
		        send_buffer(b, "AnonChannel.send", [&](ipcm::Buffer &&x) {
			        // The numbers are checked inside the callback, that is after the hand-over has
			        // released the views; a bad port or msg_id therefore costs the caller its
			        // views.
			        return ch.send(port_arg(port), msg_id_arg(msg_id), std::move(x));
		        });
	        },
	        py::arg("port"), py::arg("msg_id"), py::arg("buffer"),
	        "Sends the buffer whole; the receiving side owns it then. Raises "
	        "InvalidArgument (port outside 2..254), NotOpen, Refused; the buffer stays "
	        "yours on failure.")
	    .def(
	        "send_bytes",
	        [](PyAnon &a, unsigned port, unsigned msg_id, const py::buffer &data) {
		        ipcm::AnonChannel &ch = a.open("AnonChannel.send_bytes");
		        // The channel is tested first, so a closed one takes no pool buffer. This buffer
		        // is local and belongs to no Python object, which is why a failed send has nothing
		        // to take back.
		        ipcm::Buffer b = filled(a.core(), data, "AnonChannel.send_bytes");
		        ipcm::SendResult r =
		            ch.send(port_arg(port), msg_id_arg(msg_id), std::move(b));
		        flush_log();
		        if (!r)
			        raise_error(r.error(), "AnonChannel.send_bytes");
	        },
	        py::arg("port"), py::arg("msg_id"), py::arg("data"),
	        "Copies `data` into a pool buffer and sends it.")
	    .def(
	        "send_param",
	        [](PyAnon &a, unsigned port, unsigned msg_id, uint32_t value) {
		        // Carries the value in the descriptor itself, so no pool buffer and no hand-over
		        // are involved.
		        check_result(a.open("AnonChannel.send_param")
		                         .send_param(port_arg(port), msg_id_arg(msg_id), value),
		                     "AnonChannel.send_param");
	        },
	        py::arg("port"), py::arg("msg_id"), py::arg("value"), "Sends a parameter message.")
	    .def(
	        "get",
	        [](PyAnon &a, std::optional<double> timeout) {
		        // The timeout is converted first, so an invalid one raises even when a message is
		        // already waiting.
		        return anon_get(a, timeout_of(timeout));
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

	py::class_<PyMsg>(m, "MsgChannel", R"(The message channel on /dev/ipcm: whole descriptors.

fileno() is readable while a descriptor waits (selectors, asyncio's
add_reader); try_read() never waits; `async for msg in channel` reads in
an event loop. A context manager.)")
	    .def(py::init([](PyPort &p) {
		         // Refuses a closed port here, since the PyMsg constructor dereferences
		         // core->port.
		         p.core->check("MsgChannel");
		         return std::make_unique<PyMsg>(p.core);
	         }),
	         py::arg("port"),
	         "Opens the channel on an open Port. Raises NotOpen, Busy, Refused.")
	    .def(
	        "write",
	        [](PyMsg &m, unsigned port, unsigned msg_id, PyBuffer &b) {
		        ipcm::MsgChannel &ch = m.open("MsgChannel.write");
		        // The same path as AnonChannel.send: views are released first, and on a failure
		        // the buffer returns to b.
		        send_buffer(b, "MsgChannel.write", [&](ipcm::Buffer &&x) {
			        return ch.write(port_arg(port), msg_id_arg(msg_id), std::move(x));
		        });
	        },
	        py::arg("port"), py::arg("msg_id"), py::arg("buffer"),
	        "Sends the buffer whole; the receiving side owns it then. Raises NotOpen, "
	        "Refused; the buffer stays yours on failure.")
	    .def(
	        "write_bytes",
	        [](PyMsg &m, unsigned port, unsigned msg_id, const py::buffer &data) {
		        ipcm::MsgChannel &ch = m.open("MsgChannel.write_bytes");
		        // The copy means data can be changed or freed as soon as the call returns; the
		        // receiving side gets only the pool buffer.
		        ipcm::Buffer b = filled(m.core(), data, "MsgChannel.write_bytes");
		        ipcm::SendResult r =
		            ch.write(port_arg(port), msg_id_arg(msg_id), std::move(b));
		        flush_log();
		        if (!r)
			        raise_error(r.error(), "MsgChannel.write_bytes");
	        },
	        py::arg("port"), py::arg("msg_id"), py::arg("data"),
	        "Copies `data` into a pool buffer and sends it.")
	    .def(
	        "write_param",
	        [](PyMsg &m, unsigned port, unsigned msg_id, uint32_t value) {
		        check_result(m.open("MsgChannel.write_param")
		                         .write_param(port_arg(port), msg_id_arg(msg_id), value),
		                     "MsgChannel.write_param");
	        },
	        py::arg("port"), py::arg("msg_id"), py::arg("value"), "Sends a parameter message.")
	    .def(
	        "read",
	        [](PyMsg &m, std::optional<double> timeout) {
		        // Turns seconds into whole milliseconds, rounded up, before the read loop starts.
		        return msg_read(m, timeout_of(timeout));
	        },
	        py::arg("timeout") = py::none(),
	        "The next descriptor, owned (a buffer message's buffer returns at its close()); "
	        "waits at most `timeout` seconds (None: without end). Raises TimedOut, NotOpen, "
	        "Refused, ShortTransfer.")
	    .def(
	        "try_read",
	        [](PyMsg &m) -> std::unique_ptr<PyReceived> {
		        // Keeps the interpreter's lock, as this read does not wait.
		        auto r = m.open("MsgChannel.try_read").try_read();
		        flush_log();
		        if (r)
			        return std::make_unique<PyReceived>(m.core(), std::move(*r));
		        // Nothing waiting is reported as None; other errors go on to raise_error(), which
		        // must not return, as no value follows it.
		        if (r.error() == ipcm::errc::would_block)
			        return nullptr;
		        raise_error(r.error(), "MsgChannel.try_read");
	        },
	        "The next descriptor if one waits, else None; never waits.")
	    .def(
	        "fileno", [](const PyMsg &m) { return m.ch ? m.ch->fd() : -1; },
	        "The node's descriptor, readable while a descriptor waits; -1 once closed.")
	    .def_property_readonly("is_open", [](const PyMsg &m) { return bool(m.ch); })
	    .def(
	        "close", [](PyMsg &m) { m.shut(); }, "Closes the node.")
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PyMsg &m, py::args) { m.shut(); });

	py::class_<PySys>(m, "SysChannel",
	                  "The system channel: system information and the companion core's log "
	                  "text. A context manager.")
	    .def(py::init([](PyPort &p) {
		         // As for the other channels, the port has to be open before the constructor uses
		         // it.
		         p.core->check("SysChannel");
		         return std::make_unique<PySys>(p.core);
	         }),
	         py::arg("port"),
	         "Opens the channel on an open Port. Raises NotOpen, Busy, Refused.")
	    .def(
	        "sysinfo",
	        [](PySys &s) {
		        check_result(s.open("SysChannel.sysinfo").sysinfo(), "SysChannel.sysinfo");
	        },
	        "Asks the driver for system information (it logs what it gets).")
	    .def(
	        "log_text",
	        [](PySys &s, size_t max) {
		        // max is passed down, so the limit applies while the text is being gathered and
		        // not to a finished result.
		        auto r = s.open("SysChannel.log_text").log_buffer(max);
		        flush_log();
		        if (!r)
			        raise_error(r.error(), "SysChannel.log_text");
		        // Returned as bytes and not str, because nothing guarantees that the log text is
		        // valid in any encoding.
		        return py::bytes(r->data(), r->size());
	        },
	        py::arg("max") = 4096,
	        "The companion core's log text, up to its first zero byte, at most `max` bytes. "
	        "Raises NotOpen, Refused, BadAddress.")
	    .def_property_readonly("is_open", [](const PySys &s) { return bool(s.ch); })
	    .def("close", [](PySys &s) { s.close_now(false); })
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PySys &s, py::args) { s.close_now(false); });

	// Asks the library at run time, so the answer is that of the library actually loaded.
	m.def(
	    "version", [] { return std::string(ipcm_version()); }, "The library's version.");
	m.def(
	    "get_log_level", [] { return ipcm_get_log_level(); },
	    "The library's log level: 0 silent, 1 err, 2 +warning, 3 +info (the default), 4 "
	    "debug.");
	m.def(
	    "set_log_level", [](int level) { ipcm_set_log_level(level); }, py::arg("level"),
	    "Sets the library's log level (0..4).");
	// Underscored names are for the package's own Python side, which sets up the routing and the
	// clean-up at exit.
	m.def(
	    "_route_log", [](py::object emit) { route_log(emit); }, py::arg("emit"));
	m.def("_flush_log", [] { flush_log(); });
	m.def(
	    "_close_all",
	    [] {
		    // Held in a local vector, so the loop walks its own list while the ports are being
		    // closed.
		    std::vector<Core *> all = Core::live();
		    for (Core *c : all)
			    c->close(true);
		    // One flush after the loop hands over the lines logged by all the closes.
		    flush_log();
	    },
	    "Closes every Port with what was opened from it (the exit's clean-up).");
	// Gives Python the C header's own limit, so code that splits data into payloads need not
	// repeat the number.
	m.attr("MSG_LEN_MAX") = IPCM_MSG_LEN_MAX;
}
