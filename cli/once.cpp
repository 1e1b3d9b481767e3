// SPDX-License-Identifier: MIT
//
// The options of one value already given.
#include "ipcmcli/once.hpp"

#include <algorithm>

namespace ipcmcli
{

bool GivenOnce::has(std::string_view name) const
{
	return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool GivenOnce::first(std::string_view name)
{
	if (has(name))
		return false;
	names_.emplace_back(name);
	return true;
}

} // namespace ipcmcli
