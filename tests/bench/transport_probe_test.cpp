// SPDX-License-Identifier: MIT
//
// The benchmarks' CPU placement: a run started on some CPUs (taskset, a
// cgroup) stays on them, pinned to the first and free on all of them.
#include <gtest/gtest.h>

#include <sched.h>

#include "transport_probe.hpp"

namespace
{

cpu_set_t current()
{
	cpu_set_t s;
	CPU_ZERO(&s);
	EXPECT_EQ(sched_getaffinity(0, sizeof s, &s), 0);
	return s;
}

int first(const cpu_set_t &s)
{
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &s))
			return c;
	return -1;
}

int last(const cpu_set_t &s)
{
	for (int c = CPU_SETSIZE - 1; c >= 0; c--)
		if (CPU_ISSET(c, &s))
			return c;
	return -1;
}

// Each case runs in a process of its own (the mask is read at the first
// call), started here on the last CPU it may use and, where it may use
// more than one, the first as well: on one CPU both sets are that one.
TEST(BenchPin, KeepsTheMaskTheRunWasStartedWith)
{
	const cpu_set_t all = current();
	cpu_set_t started;
	CPU_ZERO(&started);
	CPU_SET(first(all), &started);
	CPU_SET(last(all), &started);
	ASSERT_EQ(sched_setaffinity(0, sizeof started, &started), 0);

	ipcmbench::pin(true);
	cpu_set_t pinned = current();
	EXPECT_EQ(CPU_COUNT(&pinned), 1);
	EXPECT_TRUE(CPU_ISSET(first(started), &pinned));

	ipcmbench::pin(false);
	cpu_set_t free_run = current();
	EXPECT_TRUE(CPU_EQUAL(&free_run, &started))
	    << CPU_COUNT(&free_run) << " CPUs, started on " << CPU_COUNT(&started);
}

TEST(BenchPin, PinnedIsTheFirstOfTheStartingMaskNotCpuZero)
{
	const cpu_set_t all = current();
	cpu_set_t started;
	CPU_ZERO(&started);
	CPU_SET(last(all), &started);
	ASSERT_EQ(sched_setaffinity(0, sizeof started, &started), 0);

	ipcmbench::pin(true);
	cpu_set_t pinned = current();
	EXPECT_TRUE(CPU_EQUAL(&pinned, &started));
	ipcmbench::pin(false);
	cpu_set_t free_run = current();
	EXPECT_TRUE(CPU_EQUAL(&free_run, &started));
}

} // namespace
