// SPDX-License-Identifier: MIT
//
// What the calls of every object share: their arguments (timeouts, the
// wire's ports, message identifiers and parameters), each refused with the
// same kind of message, "call: name: range, got value", and how a failed
// result is raised.
#include <cmath>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

std::optional<std::chrono::milliseconds> timeout_of(const char *call, std::optional<double> seconds)
{
	if (!seconds)
		return std::nullopt;
	if (!(*seconds >= 0) || *seconds > 1e9)
		raise_invalid(call, "timeout: 0..1e9 seconds, or None, got " +
		                        py::str(py::float_(*seconds)).cast<std::string>());
	return std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
}

void check_result(ipcm::Result<void> r, const char *call)
{
	flush_log();
	if (!r)
		raise_error(r.error(), call);
}

uint64_t int_arg(const py::int_ &v, const char *call, const char *name, uint64_t lo, uint64_t hi,
                 const char *range)
{
	int overflow = 0;
	const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
	if (x == -1 && PyErr_Occurred())
		throw py::error_already_set();
	if (overflow != 0 || x < 0 || static_cast<uint64_t>(x) < lo ||
	    static_cast<uint64_t>(x) > hi)
		raise_invalid(call,
		              std::string(name) + ": " + range + ", got " +
		                  py::str(static_cast<const py::handle &>(v)).cast<std::string>());
	return static_cast<uint64_t>(x);
}

uint8_t port_arg(const py::int_ &v, const char *call)
{
	return static_cast<uint8_t>(int_arg(v, call, "port", 0, 255, "0..255"));
}

uint8_t anon_port_arg(const py::int_ &v, const char *call)
{
	return static_cast<uint8_t>(int_arg(v, call, "port", IPCM_ANON_PORT_MIN, IPCM_ANON_PORT_MAX,
	                                    "2..254 (the anonymous channel's ports)"));
}

uint8_t msg_id_arg(const py::int_ &v, const char *call)
{
	return static_cast<uint8_t>(
	    int_arg(v, call, "msg_id", 0, 127, "0..127 (7 bits on the wire)"));
}

uint32_t param_arg(const py::int_ &v, const char *call)
{
	return static_cast<uint32_t>(
	    int_arg(v, call, "value", 0, UINT32_MAX, "0..4294967295 (32 bits on the wire)"));
}

} // namespace ipcmpy
