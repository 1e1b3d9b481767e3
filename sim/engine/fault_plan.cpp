// SPDX-License-Identifier: MIT
#include "engine/fault_plan.hpp"

namespace ipcmsim
{

// Keeps one entry per kind and target: set overwrites the earlier plan, and take uses it up call
// by call.
void FaultPlan::set(Fault kind, uint32_t target, int value, int count)
{
	if (count == 0)
		entries_.erase({kind, target});
	else
		entries_[{kind, target}] = Entry{value, count};
}

bool FaultPlan::take(Fault kind, uint32_t target, int *value)
{
	auto it = entries_.find({kind, target});
	if (it == entries_.end())
		return false;
	*value = it->second.value;
	// A negative count is never decremented, so that entry stays until set or clear.
	if (it->second.count > 0 && --it->second.count == 0)
		entries_.erase(it);
	return true;
}

} // namespace ipcmsim
