// SPDX-License-Identifier: MIT
//
// ipcm.SysChannel: system information and the companion core's log text.
#include <pybind11/pybind11.h>

#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

// Asks the driver for system information and reads the companion core's log text. The constructor
// opens the channel on the Core's port, which the caller must have checked, and registers with
// rank 1, so it closes after buffers and messages. Both requests go through open(), which raises
// NotOpen once close_now() has emptied `ch`.
PySys::PySys(std::shared_ptr<Core> core) : Owned(core, 1)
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

// May run again from the destructor after close(): an empty `ch` skips the close, and the reset
// then changes nothing.
void PySys::close_now(bool)
{
	if (ch)
		ch->close();
	ch.reset();
	flush_log();
}

ipcm::SysChannel &PySys::open(const char *call)
{
	if (!ch)
		raise_error(ipcm::errc::not_open, call);
	return *ch;
}

namespace
{

py::bytes log_text(PySys &s, const py::int_ &max)
{
	const char *call = "SysChannel.log_text";
	ipcm::SysChannel &ch = s.open(call);
	// int_arg() runs before the request, so a `max` of -1 raises "SysChannel.log_text: max: 0 or
	// more, got -1" without reaching the driver.
	auto r = ch.log_buffer(
	    static_cast<size_t>(int_arg(max, call, "max", 0, INT32_MAX, "0 or more")));
	flush_log();
	if (!r)
		raise_error(r.error(), "SysChannel.log_text");
	// Returned as bytes, not str, so text that is not valid UTF-8 cannot make the call fail.
	return py::bytes(r->data(), r->size());
}

} // namespace

void bind_sys(py::module_ &m)
{
	py::class_<PySys>(m, "SysChannel",
	                  "The system channel: system information and the companion core's log "
	                  "text. A context manager.")
	    .def(py::init([](PyPort &p) {
		         p.core->check("SysChannel");
		         return std::make_unique<PySys>(p.core);
	         }),
	         py::arg("port"),
	         "Opens the channel on an open Port. Raises NotOpen, Busy, Refused.")
	    .def(
	        "sysinfo",
	        [](PySys &s) {
		        // The information comes out as log lines, not as a return value; check_result()
		        // flushes them to Python before sysinfo() returns or raises.
		        check_result(s.open("SysChannel.sysinfo").sysinfo(), "SysChannel.sysinfo");
	        },
	        "Asks the driver for system information (it logs what it gets).")
	    .def("log_text", log_text, py::arg("max") = py::int_(4096),
	         "The companion core's log text, up to its first zero byte, at most `max` bytes. "
	         "Raises NotOpen, Refused, BadAddress.")
	    .def_property_readonly("is_open", [](const PySys &s) { return bool(s.ch); })
	    .def("close", [](PySys &s) { s.close_now(false); })
	    .def("__enter__", [](py::object self) { return self; })
	    .def("__exit__", [](PySys &s, py::args) { s.close_now(false); });
}

} // namespace ipcmpy
