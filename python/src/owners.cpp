// SPDX-License-Identifier: MIT
//
// The registry of owners and the package's errors.
#include "owners.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

namespace py = pybind11;

namespace ipcmpy
{

// Turns failures into the package's Python exceptions and keeps the registry that decides the
// order of closing. Each Owned adds itself to its Core when built and leaves it when destroyed,
// and holds the Core meanwhile, so the Core outlives what is registered in it. Core::close() walks
// that registry by rank and then closes the port. Exported tracks memoryviews weakly, so that an
// owner can release them before its memory goes.
void raise_error(std::error_code ec, const char *call)
{
	py::object make = py::module_::import("ipcm._errors").attr("error_for");
	py::object exc = make(ec.value(), std::string(call) + ": " + ec.message());
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
	throw py::error_already_set();
}

void raise_invalid(const char *call, const std::string &why)
{
	py::object make = py::module_::import("ipcm._errors").attr("error_for");
	py::object exc = make(EINVAL, std::string(call) + ": " + why);
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
	throw py::error_already_set();
}

std::vector<Core *> &Core::live()
{
	static std::vector<Core *> all;
	return all;
}

Core::Core()
{
	live().push_back(this);
}

// Runs only when no Owned is left, as each holds a share of the Core; just the port remains to be
// closed.
Core::~Core()
{
	auto &all = live();
	all.erase(std::remove(all.begin(), all.end(), this), all.end());
	if (!port)
		return;
	py::gil_scoped_release nogil;
	port->close();
}

void Core::check(const char *call) const
{
	if (!is_open())
		raise_error(ipcm::errc::not_open, call);
}

// Without `force`, a BufferError from a rank 0 owner leaves this function before the channels and
// the port are closed, so the Port stays open and close() can be called again after the view is
// released.
void Core::close(bool force)
{
	for (int rank = 0; rank <= 1; rank++) {
		// close_now() may run Python (a memoryview's release): take a copy.
		std::vector<Owned *> now = owned;
		for (Owned *o : now)
			if (o->rank() == rank &&
			    std::find(owned.begin(), owned.end(), o) != owned.end())
				o->close_now(force);
	}
	if (!port)
		return;
	py::gil_scoped_release nogil;
	port->close();
}

Owned::Owned(std::shared_ptr<Core> core, int rank) : core_(std::move(core)), rank_(rank)
{
	core_->owned.push_back(this);
}

Owned::~Owned()
{
	auto &v = core_->owned;
	v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// Only a weak reference is kept: a strong one would keep the view alive, and the view in turn
// keeps `self` alive, so neither would go away by itself.
py::object Exported::view(py::handle self)
{
	PyObject *mv = PyMemoryView_FromObject(self.ptr());
	if (mv == nullptr)
		throw py::error_already_set();
	py::object v = py::reinterpret_steal<py::object>(mv);
	// Forget the views that are gone already.
	std::erase_if(views_,
	              [](const py::object &w) { return PyWeakref_GetObject(w.ptr()) == Py_None; });
	views_.push_back(py::reinterpret_steal<py::object>(PyWeakref_NewRef(mv, nullptr)));
	if (!views_.back())
		throw py::error_already_set();
	return v;
}

// Must run before the owner gives up its memory. A view that has views of its own refuses
// release(); without `force` that error goes to the caller, with `force` it is cleared and closing
// goes on.
void Exported::release_views(const char *what, bool force)
{
	std::vector<py::object> views;
	views.swap(views_);
	for (const py::object &w : views) {
		PyObject *mv = PyWeakref_GetObject(w.ptr());
		if (mv == Py_None)
			continue;
		py::object r =
		    py::reinterpret_steal<py::object>(PyObject_CallMethod(mv, "release", nullptr));
		if (!r) {
			if (!force) {
				views_.push_back(w); // still a view of this owner's memory
				throw py::error_already_set();
			}
			PyErr_Clear();
		}
	}
	// Checked last, because releasing the views above lowers the count; what remains was exported
	// by other means than view().
	if (exports > 0 && !force)
		throw py::buffer_error(
		    std::string(what) +
		    ": the memory is still exported (a memoryview made with "
		    "memoryview(), or a view of a view.view()); release it first");
}

} // namespace ipcmpy
