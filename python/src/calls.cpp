// SPDX-License-Identifier: MIT
//
// What the calls of every object share: their arguments (timeouts, the
// wire's ports and message identifiers) and how a failed result is raised.
#include <cmath>

#include <pybind11/pybind11.h>

#include "log_route.hpp"
#include "objects.hpp"

namespace py = pybind11;

namespace ipcmpy
{

std::optional<std::chrono::milliseconds> timeout_of(std::optional<double> seconds)
{
	if (!seconds)
		return std::nullopt;
	if (!(*seconds >= 0) || *seconds > 1e9)
		throw py::value_error("timeout: seconds, 0 or more, or None");
	return std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
}

void check_result(ipcm::Result<void> r, const char *call)
{
	flush_log();
	if (!r)
		raise_error(r.error(), call);
}

uint8_t port_arg(unsigned v)
{
	if (v > 255)
		throw py::value_error("port: 0..255");
	return static_cast<uint8_t>(v);
}

uint8_t msg_id_arg(unsigned v)
{
	if (v > 127)
		throw py::value_error("msg_id: 0..127 (7 bits on the wire)");
	return static_cast<uint8_t>(v);
}

} // namespace ipcmpy
