// SPDX-License-Identifier: MIT
//
// _ipcm: the compiled part of the ipcm package, over ipcm.hpp, defined
// object by object (objects.hpp). The Python side (ipcm/__init__.py) adds
// the errors, the log's routing, asyncio and the exit's clean-up.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

// The library's own calls: its version, the log and the exit's clean-up.
void bind_library(py::module_ &m)
{
	m.def(
	    "version", [] { return std::string(ipcm_version()); }, "The library's version.");
	m.def(
	    "get_log_level", [] { return ipcm_get_log_level(); },
	    "The library's log level: 0 silent, 1 err, 2 +warning, 3 +info (the default), 4 "
	    "debug.");
	m.def(
	    "set_log_level", [](int level) { ipcm_set_log_level(level); }, py::arg("level"),
	    "Sets the library's log level (0..4).");
	m.def(
	    "_route_log", [](py::object emit) { route_log(emit); }, py::arg("emit"));
	m.def("_flush_log", [] { flush_log(); });
	m.def(
	    "_close_all",
	    [] {
		    std::vector<Core *> all = Core::live();
		    for (Core *c : all)
			    c->close(true);
		    flush_log();
	    },
	    "Closes every Port with what was opened from it (the exit's clean-up).");
	m.attr("MSG_LEN_MAX") = IPCM_MSG_LEN_MAX;
}

} // namespace ipcmpy

PYBIND11_MODULE(_ipcm, m)
{
	m.doc() = "The compiled part of the ipcm package; use the package (import ipcm).";
	ipcmpy::bind_port(m);
	ipcmpy::bind_buffer(m);
	ipcmpy::bind_received(m);
	ipcmpy::bind_anon(m);
	ipcmpy::bind_msg(m);
	ipcmpy::bind_sys(m);
	ipcmpy::bind_library(m);
}
