// SPDX-License-Identifier: MIT
#include "alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <link.h>

extern "C" {
// Replaces the C allocation functions, counts calls while armed and forwards them to glibc's own
// __libc_ entry points. setup() goes first: it fills two tables of code address ranges, one for
// the library and one for the runtimes. Each replacement then hands its return address to note(),
// which looks it up in those tables. The tables are plain data read without a lock, so setup()
// must not run while counting is armed; the counters are atomic because any thread may allocate.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t align, size_t size);
}

namespace
{

// Half-open: `lo` belongs to the range, `hi` does not.
struct Range {
	uintptr_t lo, hi;
};

constexpr int max_ranges = 64;
Range lib_ranges[max_ranges];
int lib_count;
Range rt_ranges[max_ranges]; // C and C++ runtimes, the dynamic loader
int rt_count;

std::atomic<bool> armed{false};
std::atomic<uint64_t> all_allocs{0};
std::atomic<uint64_t> lib_allocs{0};
// Set while this thread walks its stack, so that an allocation made by backtrace() itself does not
// start another walk.
thread_local bool walking;

bool within(const Range *r, int n, uintptr_t a)
{
	for (int i = 0; i < n; i++)
		if (a >= r[i].lo && a < r[i].hi)
			return true;
	return false;
}

// The nearest caller outside the runtimes decides whose allocation it is.
__attribute__((noinline)) void note(void *caller)
{
	if (!armed.load(std::memory_order_relaxed))
		return;
	all_allocs.fetch_add(1, std::memory_order_relaxed);
	const auto c = reinterpret_cast<uintptr_t>(caller);
	if (within(lib_ranges, lib_count, c)) {
		lib_allocs.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	// A direct caller outside both tables, such as the program's own code, counts in all_allocs
	// only.
	if (!within(rt_ranges, rt_count, c) || walking)
		return;

	walking = true;
	void *frames[64];
	int n = backtrace(frames, 64);
	int i = 0;
	// Skips the frames of the counter itself, up to the one that called the allocation function.
	while (i < n && frames[i] != caller)
		i++;
	// The first frame outside the runtimes decides. If the library uses operator new, malloc's
	// caller lies in libstdc++, the walk passes over it and reaches the library, and lib_allocs
	// goes up.
	for (; i < n; i++) {
		const auto f = reinterpret_cast<uintptr_t>(frames[i]);
		if (within(rt_ranges, rt_count, f))
			continue;
		if (within(lib_ranges, lib_count, f))
			lib_allocs.fetch_add(1, std::memory_order_relaxed);
		break;
	}
	walking = false;
}

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

// Compares prefixes so that version suffixes do not matter: "libstdc++.so.6" matches
// "libstdc++.so".
bool is_runtime(const char *name)
{
	static const char *const prefixes[] = {"libc.so", "libstdc++.so", "libgcc_s.so",
	                                       "libm.so", "ld-linux",     "libpthread.so"};
	for (const char *p : prefixes)
		if (strncmp(name, p, strlen(p)) == 0)
			return true;
	return false;
}

// Input for collect(); setup() sets both before it starts the iteration.
const char *wanted_lib;
const char *also_lib;

int collect(struct dl_phdr_info *info, size_t, void *)
{
	const char *name = base_name(info->dlpi_name ? info->dlpi_name : "");
	Range *ranges;
	int *count;
	if (strcmp(name, wanted_lib) == 0 || (also_lib && strcmp(name, also_lib) == 0)) {
		ranges = lib_ranges;
		count = &lib_count;
	} else if (is_runtime(name)) {
		ranges = rt_ranges;
		count = &rt_count;
	} else {
		return 0;
	}
	for (int i = 0; i < info->dlpi_phnum && *count < max_ranges; i++) {
		const auto &ph = info->dlpi_phdr[i];
		// Return addresses point into code, so only loaded, executable segments matter.
		if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
			continue;
		// p_vaddr is relative to the load address: a base of 0x70000000 and a p_vaddr of 0x1000
		// give 0x70001000.
		uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
		ranges[(*count)++] = Range{lo, lo + ph.p_memsz};
	}
	return 0;
}

} // namespace

namespace allocount
{

bool setup(const char *lib_soname, const void *lib_function, const char *also_soname)
{
	// The first backtrace loads the unwinder; do it before counting.
	void *frames[4];
	backtrace(frames, 4);

	wanted_lib = lib_soname;
	also_lib = also_soname;
	// Starts the tables afresh, so a repeated setup() does not append to old ranges.
	lib_count = rt_count = 0;
	dl_iterate_phdr(collect, nullptr);
	if (!within(lib_ranges, lib_count, reinterpret_cast<uintptr_t>(lib_function))) {
		fprintf(stderr,
		        "the library's code is not in %s: its allocations cannot be told apart\n",
		        lib_soname);
		return false;
	}
	return true;
}

void arm()
{
	// The counters are cleared before arming, so that no counted allocation is wiped.
	all_allocs.store(0);
	lib_allocs.store(0);
	armed.store(true);
}

Counts disarm()
{
	armed.store(false);
	return Counts{all_allocs.load(), lib_allocs.load()};
}

} // namespace allocount

// ---- The replaced allocation functions.

extern "C" void *malloc(size_t size) noexcept
{
	// The return address has to be taken here; inside note() it would point back into this
	// function.
	note(__builtin_return_address(0));
	return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size) noexcept
{
	note(__builtin_return_address(0));
	return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size) noexcept
{
	// A size of 0 asks for a release rather than an allocation, so it is not counted.
	if (size != 0)
		note(__builtin_return_address(0));
	return __libc_realloc(p, size);
}

extern "C" void free(void *p) noexcept
{
	__libc_free(p);
}

extern "C" void *memalign(size_t align, size_t size) noexcept
{
	note(__builtin_return_address(0));
	return __libc_memalign(align, size);
}

extern "C" void *aligned_alloc(size_t align, size_t size) noexcept
{
	note(__builtin_return_address(0));
	return __libc_memalign(align, size);
}

extern "C" int posix_memalign(void **out, size_t align, size_t size) noexcept
{
	// A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
	// is refused.
	if (align < sizeof(void *) || (align & (align - 1)) != 0)
		return EINVAL;
	note(__builtin_return_address(0));
	void *p = __libc_memalign(align, size);
	if (p == nullptr)
		return ENOMEM;
	*out = p;
	return 0;
}
