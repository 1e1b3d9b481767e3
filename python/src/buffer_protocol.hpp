// SPDX-License-Identifier: MIT
//
// Pool memory through Python's buffer protocol, for ipcm.Buffer (writable)
// and ipcm.Received (read-only): the type's slots, and the count of the
// exports that keeps a send or a close from pulling memory from under a
// memoryview.
#ifndef IPCM_PY_BUFFER_PROTOCOL_HPP
#define IPCM_PY_BUFFER_PROTOCOL_HPP

#include <span>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "objects.hpp"

namespace ipcmpy
{

template <class T> int get_buffer(PyObject *self, Py_buffer *view, int flags, bool writable)
{
	T *o = nullptr;
	try {
		o = pybind11::cast<T *>(pybind11::handle(self));
	} catch (...) {
		PyErr_SetString(PyExc_BufferError, "not an ipcm object");
		view->obj = nullptr;
		return -1;
	}
	std::span<const std::byte> mem;
	if constexpr (std::is_same_v<T, PyBuffer>)
		mem = o->buf.data();
	else
		mem = o->msg.payload();
	if constexpr (std::is_same_v<T, PyBuffer>) {
		if (!o->buf) {
			PyErr_SetString(PyExc_BufferError, o->gone_why());
			view->obj = nullptr;
			return -1;
		}
	}
	int rc = PyBuffer_FillInfo(view, self, const_cast<std::byte *>(mem.data()),
	                           static_cast<Py_ssize_t>(mem.size()), writable ? 0 : 1, flags);
	if (rc == 0)
		o->exports++;
	return rc;
}

template <class T> void release_buffer(PyObject *self, Py_buffer *)
{
	pybind11::cast<T *>(pybind11::handle(self))->exports--;
}

// Gives the class `cls` of T the buffer protocol.
template <class T, class Cls> void buffer_slots(Cls &cls, bool writable)
{
	auto *ht = reinterpret_cast<PyHeapTypeObject *>(cls.ptr());
	ht->as_buffer.bf_getbuffer =
	    writable
	        ? [](PyObject *s, Py_buffer *v, int f) { return get_buffer<T>(s, v, f, true); }
	        : [](PyObject *s, Py_buffer *v, int f) { return get_buffer<T>(s, v, f, false); };
	ht->as_buffer.bf_releasebuffer = release_buffer<T>;
	reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_as_buffer = &ht->as_buffer;
}

} // namespace ipcmpy

#endif // IPCM_PY_BUFFER_PROTOCOL_HPP
