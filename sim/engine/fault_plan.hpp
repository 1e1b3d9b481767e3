// SPDX-License-Identifier: MIT
//
// The faults planned for the program's calls: one table keyed by the kind
// of fault and its target (a node or a request code), each entry with its
// value and how many more calls it hits. No lock of its own: the engine
// calls it under the engine's lock.
#ifndef IPCM_SIM_ENGINE_FAULT_PLAN_HPP
#define IPCM_SIM_ENGINE_FAULT_PLAN_HPP

#include <cstdint>
#include <map>
#include <utility>

#include "ipcmsim/faults.hpp"

namespace ipcmsim
{

class FaultPlan
{
public:
	// From now on, `count` calls (< 0: every call) of this kind on this
	// target get `value`; a count of 0 removes the entry.
	void set(Fault kind, uint32_t target, int value, int count);
	// True, with *value set, when the next such call is hit; counts it.
	bool take(Fault kind, uint32_t target, int *value);
	void clear() { entries_.clear(); }
	bool planned(Fault kind, uint32_t target) const { return entries_.count({kind, target}); }
	// Whether any target has a fault of this kind.
	bool planned_any(Fault kind) const
	{
		auto it = entries_.lower_bound({kind, 0});
		return it != entries_.end() && it->first.first == kind;
	}

private:
	struct Entry {
		int value;
		int count; // > 0 calls left, < 0 forever
	};
	std::map<std::pair<Fault, uint32_t>, Entry> entries_;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_FAULT_PLAN_HPP
