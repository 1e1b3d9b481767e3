// SPDX-License-Identifier: MIT
//
// A shared object that owns ipcm objects through ipcm.hpp, compiled with
// hidden visibility as a Python extension or a plug-in is: its copy of the
// header's inline code is its own. Built twice, as two modules whose C
// functions carry the prefix OWNER_MODULE, for the test that loads both into
// one process.
#include <atomic>
#include <cstdint>

#include "ipcm.hpp"

#define OWNER_CAT2(a, b) a##_##b
#define OWNER_CAT(a, b) OWNER_CAT2(a, b)
#define OWNER_FN(name) OWNER_CAT(OWNER_MODULE, name)
#define OWNER_API extern "C" __attribute__((visibility("default")))

namespace
{

std::atomic<int> handled{0};

} // namespace

// A Port, or null when it cannot be opened.
OWNER_API void *OWNER_FN(open_port)()
{
	auto r = ipcm::Port::open();
	return r ? new ipcm::Port(std::move(*r)) : nullptr;
}

OWNER_API void OWNER_FN(close_port)(void *port)
{
	delete static_cast<ipcm::Port *>(port);
}

// A system channel opened from `port` (a Port of either module), or null.
OWNER_API void *OWNER_FN(open_sys)(void *port)
{
	auto r = ipcm::SysChannel::open(*static_cast<ipcm::Port *>(port));
	return r ? new ipcm::SysChannel(std::move(*r)) : nullptr;
}

// The length of the companion core's log text, or the error's value negated.
OWNER_API int OWNER_FN(sys_log_length)(void *sys)
{
	auto r = static_cast<ipcm::SysChannel *>(sys)->log_buffer();
	return r ? static_cast<int>(r->size()) : -r.error().value();
}

OWNER_API void OWNER_FN(close_sys)(void *sys)
{
	delete static_cast<ipcm::SysChannel *>(sys);
}

// An anonymous channel whose handler counts what it is handed, or null;
// *err is the error's value on failure.
OWNER_API void *OWNER_FN(open_anon)(void *port, int *err)
{
	auto r = ipcm::AnonChannel::open(*static_cast<ipcm::Port *>(port),
	                                 [](const ipcm::Message &) { handled++; });
	*err = r ? 0 : r.error().value();
	return r ? new ipcm::AnonChannel(std::move(*r)) : nullptr;
}

OWNER_API int OWNER_FN(handled)()
{
	return handled.load();
}

OWNER_API void OWNER_FN(close_anon)(void *anon)
{
	delete static_cast<ipcm::AnonChannel *>(anon);
}
