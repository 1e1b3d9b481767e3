// SPDX-License-Identifier: MIT
//
// What the reliability suites count about the process itself: threads,
// mappings, address space, resident memory and CPU time.
#ifndef IPCM_TESTS_RELIABILITY_UTIL_HPP
#define IPCM_TESTS_RELIABILITY_UTIL_HPP

#include "sim_fixture.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace reliability
{

// Threads of the process.
inline int thread_count()
{
	return ipcmtest::dir_entries("/proc/self/task");
}

// Mappings of the process (lines of /proc/self/maps); with `name`, only
// those that name it.
inline size_t mapping_count(const char *name = nullptr)
{
	FILE *f = std::fopen("/proc/self/maps", "r");
	if (f == nullptr)
		return 0;
	size_t n = 0;
	char line[4096];
	while (std::fgets(line, sizeof line, f) != nullptr)
		n += name == nullptr || std::strstr(line, name) != nullptr;
	std::fclose(f);
	return n;
}

// A "Name:   N kB" field of /proc/self/status, in KiB.
inline size_t status_kib(const char *name)
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return 0;
	char line[256];
	size_t kib = 0;
	const size_t len = std::strlen(name);
	while (std::fgets(line, sizeof(line), f))
		if (std::strncmp(line, name, len) == 0 && line[len] == ':')
			std::sscanf(line + len + 1, "%zu", &kib);
	std::fclose(f);
	return kib;
}

inline size_t vm_size_kib()
{
	return status_kib("VmSize");
}

inline size_t rss_kib()
{
	return status_kib("VmRSS");
}

// CPU time (user and system, all threads) the process spends while the
// calling thread sleeps for `span`.
inline double cpu_seconds_over(std::chrono::milliseconds span)
{
	auto cpu = [] {
		struct rusage ru;
		getrusage(RUSAGE_SELF, &ru);
		return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
		       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
	};
	const double before = cpu();
	std::this_thread::sleep_for(span);
	return cpu() - before;
}

} // namespace reliability

#endif // IPCM_TESTS_RELIABILITY_UTIL_HPP
