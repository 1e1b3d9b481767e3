/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into a Python program (with PYTHONMALLOC=malloc, so that every
 * allocation of the interpreter reaches malloc): counts malloc, calloc,
 * realloc and aligned allocations, on every thread, while armed. Python
 * arms and reads it through ctypes:
 *   ipcm_count_arm(); ...; n = ipcm_count_disarm()
 */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static atomic_int armed;
static atomic_uint_fast64_t count;

static void note(void)
{
	if (atomic_load_explicit(&armed, memory_order_relaxed))
		atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
}

void *malloc(size_t n)
{
	note();
	return __libc_malloc(n);
}

void *calloc(size_t k, size_t n)
{
	note();
	return __libc_calloc(k, n);
}

void *realloc(void *p, size_t n)
{
	note();
	return __libc_realloc(p, n);
}

void *memalign(size_t a, size_t n)
{
	note();
	return __libc_memalign(a, n);
}

int posix_memalign(void **out, size_t a, size_t n)
{
	note();
	*out = __libc_memalign(a, n);
	return *out ? 0 : 12;
}

void *aligned_alloc(size_t a, size_t n)
{
	note();
	return __libc_memalign(a, n);
}

void ipcm_count_arm(void)
{
	atomic_store(&count, 0);
	atomic_store(&armed, 1);
}

uint64_t ipcm_count_disarm(void)
{
	atomic_store(&armed, 0);
	return atomic_load(&count);
}
