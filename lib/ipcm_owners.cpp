/* SPDX-License-Identifier: MIT */
/*
 * The owners' account: which parts of the library an owner layer (ipcm.hpp,
 * a binding) has claimed, and how many owners use the port core. Kept here,
 * once per process, so that every shared object that compiles ipcm.hpp
 * (each with its own copy of the header's inline code under hidden
 * visibility) counts in the same account.
 */
#include <atomic>
#include <cerrno>

#include "ipcm.h"
#include "ipcm_private.h"

namespace
{

constexpr int kUnits = 4;

constinit std::atomic<bool> claimed[kUnits] = {};
/* The live Port and every open channel. */
constinit std::atomic<int> port_users{0};

inline bool unit_ok(int unit)
{
	return unit >= IPCM_UNIT_PORT && unit <= IPCM_UNIT_SYS;
}

} // namespace

static_assert(IPCM_UNIT_SYS + 1 == kUnits, "one claim per unit");

extern "C" {

int ipcm_claim_unit(int unit)
{
	if (!unit_ok(unit))
		return ipcm_refuse(-EINVAL);
	bool free_now = false;
	if (!claimed[unit].compare_exchange_strong(free_now, true, std::memory_order_acq_rel))
		return ipcm_refuse(-EBUSY);
	return 0;
}

void ipcm_unclaim_unit(int unit)
{
	if (unit_ok(unit))
		claimed[unit].store(false, std::memory_order_release);
}

void ipcm_port_use(void)
{
	port_users.fetch_add(1, std::memory_order_relaxed);
}

int ipcm_port_unuse(void)
{
	const int before = port_users.fetch_sub(1, std::memory_order_acq_rel);
	if (before == 1) {
		ipcm_port_common_uninit();
		ipcm_unclaim_unit(IPCM_UNIT_PORT);
	}
	return before - 1;
}

} /* extern "C" */
