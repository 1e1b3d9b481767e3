// SPDX-License-Identifier: MIT
//
// The options of one value a command line has given: a second one is
// refused (say so with repeated_option(), messages.hpp) rather than taken
// over the first, so that `--trace=a --trace=b` cannot quietly write one
// file of the two.
#ifndef IPCMCLI_ONCE_HPP
#define IPCMCLI_ONCE_HPP

#include <string>
#include <string_view>
#include <vector>

namespace ipcmcli
{

class GivenOnce
{
public:
	// Notes `name` (the option's long name, "--trace"); false when it was
	// given before.
	bool first(std::string_view name);
	// Whether `name` was given.
	bool has(std::string_view name) const;

private:
	std::vector<std::string> names_;
};

} // namespace ipcmcli

#endif // IPCMCLI_ONCE_HPP
