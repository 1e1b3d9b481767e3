// SPDX-License-Identifier: MIT
#include "engine/pool_space.hpp"

#include <sys/mman.h>

namespace ipcmsim
{

namespace
{

size_t runs_offset(uint32_t units)
{
	return (sizeof(uint32_t) * size_t(units) + 7) / 8 * 8;
}

} // namespace

void PoolSpace::close()
{
	if (mem_)
		munmap(mem_, bytes_);
	mem_ = nullptr;
	start_ = nullptr;
	runs_ = FreeRuns();
}

bool PoolSpace::create(uint32_t unit, uint32_t units, uint32_t limit)
{
	close();
	// Anonymous memory comes zeroed, a page at a time as it is touched:
	// a large pool costs nothing until its buffers are used.
	const size_t n = runs_offset(units) + FreeRuns::bytes(units);
	void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	mem_ = p;
	bytes_ = n;
	unit_ = unit;
	units_ = units;
	limit_ = limit;
	free_ = units;
	start_ = static_cast<uint32_t *>(p);
	runs_ = FreeRuns(static_cast<char *>(p) + runs_offset(units), units, true);
	return true;
}

int64_t PoolSpace::take(uint32_t count)
{
	if (!mem_ || exhausted_ || !count || count > units_)
		return -1;
	const int64_t first = runs_.first_fit(count);
	if (first < 0)
		return -1;
	runs_.take(uint32_t(first), count);
	start_[first] = count;
	free_ -= count;
	return first;
}

uint32_t PoolSpace::give(uint32_t u)
{
	if (!mem_ || u >= units_)
		return 0;
	const uint32_t count = start_[u];
	if (!count)
		return 0;
	start_[u] = 0;
	runs_.give(u, count);
	free_ += count;
	return count;
}

} // namespace ipcmsim
