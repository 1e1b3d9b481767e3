// SPDX-License-Identifier: MIT
#include "ipcmsim/scenarios.hpp"

#include <utility>

#include "thread_annotations.hpp"

namespace ipcmsim
{

namespace
{

struct Registry {
	ipcm_sync::Mutex mu;
	std::vector<std::pair<const ScenarioEntry *, size_t>> tables IPCM_GUARDED_BY(mu);
};

// Built on first use, so that tables added from other statics' initialisers
// find it whatever the order of initialisation.
Registry &registry()
{
	static Registry r;
	return r;
}

} // namespace

bool add_scenarios(const ScenarioEntry *entries, size_t count)
{
	Registry &r = registry();
	ipcm_sync::Lock l(r.mu);
	r.tables.emplace_back(entries, count);
	return true;
}

std::vector<ScenarioEntry> scenarios()
{
	Registry &r = registry();
	ipcm_sync::Lock l(r.mu);
	std::vector<ScenarioEntry> all;
	for (const auto &[entries, count] : r.tables)
		all.insert(all.end(), entries, entries + count);
	return all;
}

std::unique_ptr<Scenario> make_scenario(const std::string &name)
{
	for (const ScenarioEntry &e : scenarios())
		if (name == e.name)
			return e.make();
	return nullptr;
}

} // namespace ipcmsim
