// SPDX-License-Identifier: MIT
//
// Who owns what in the Python package. A Port owns the port core; every
// channel, buffer and received message opened from it holds the Port's
// Core and is registered there, so that closing the Port (or the
// interpreter's exit) closes them first, in order: buffers and messages,
// then channels, then the port core. Everything here runs with the
// interpreter's lock held, which guards the registry.
#ifndef IPCM_PY_OWNERS_HPP
#define IPCM_PY_OWNERS_HPP

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <pybind11/pybind11.h>

#include "ipcm.hpp"

namespace ipcmpy
{

// Raises the package's exception for `ec` (ipcm._errors), the message
// naming `call`.
[[noreturn]] void raise_error(std::error_code ec, const char *call);
[[noreturn]] inline void raise_error(ipcm::errc e, const char *call)
{
	raise_error(make_error_code(e), call);
}
// Raises InvalidArgument (EINVAL, a ValueError too) for an argument the
// call refuses, the message "call: why".
[[noreturn]] void raise_invalid(const char *call, const std::string &why);

class Owned;

struct Core {
	std::optional<ipcm::Port> port; // set once opened
	std::vector<Owned *> owned;

	Core();
	~Core();
	// Closes what was opened from the port, then the port. `force`: at
	// the interpreter's exit, views still exported do not stop it.
	void close(bool force);
	bool is_open() const { return port && port->is_open(); }
	int fd() const { return port ? port->fd() : -1; }
	// Raises NotOpen once closed.
	void check(const char *call) const;

	// Every Core alive, for the exit.
	static std::vector<Core *> &live();
};

// Something opened from a Port.
class Owned
{
public:
	// rank 0 closes before rank 1 (buffers and messages before channels).
	Owned(std::shared_ptr<Core> core, int rank);
	virtual ~Owned();
	Owned(const Owned &) = delete;
	Owned &operator=(const Owned &) = delete;

	virtual void close_now(bool force) = 0;
	int rank() const { return rank_; }
	const std::shared_ptr<Core> &core() const { return core_; }

private:
	std::shared_ptr<Core> core_;
	int rank_;
};

// Pool memory handed to Python through the buffer protocol: the exports
// counted, and the memoryviews made by view() kept (weakly) so that they
// can be released when the memory stops being this owner's.
class Exported
{
public:
	// A memoryview of `self`, released with the others by release_views().
	pybind11::object view(pybind11::handle self);
	// Releases every memoryview made by view(); raises BufferError when
	// memory is still exported otherwise (memoryview(obj) kept, or a view
	// of a view), unless `force`. `what` names the call.
	void release_views(const char *what, bool force);

	int exports = 0;

private:
	std::vector<pybind11::object> views_; // weak references
};

} // namespace ipcmpy

#endif // IPCM_PY_OWNERS_HPP
