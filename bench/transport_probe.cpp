// SPDX-License-Identifier: MIT
#include "transport_probe.hpp"

#include <dirent.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace ipcmbench
{

// Times a send path supplied as a callback, one round trip at a time or as a flood, and offers two
// aids: a count of a process's context switches and a switch for CPU affinity. A round trip starts
// before send and ends when the shared Arrivals count reaches the next value. That count is read
// once at the start, so earlier arrivals do not matter, but no other traffic may arrive during the
// run.
RoundTrips round_trips(const std::function<bool(uint32_t)> &send, Arrivals &arrivals, int k)
{
	std::vector<double> t(static_cast<size_t>(k));
	const uint64_t base = arrivals.count();
	for (int i = 0; i < k; i++) {
		auto t0 = std::chrono::steady_clock::now();
		if (!send(uint32_t(i)))
			return {};
		arrivals.wait_for(base + uint64_t(i) + 1);
		t[size_t(i)] =
		    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
		        .count();
	}
	RoundTrips r;
	for (double v : t)
		r.mean_ns += v / k;
	// For an even k this picks the upper middle value: with k = 4, the third smallest.
	std::nth_element(t.begin(), t.begin() + k / 2, t.end());
	r.median_ns = t[size_t(k / 2)];
	return r;
}

double flood(const std::function<bool(uint32_t)> &send, const std::function<void()> &sync, int k)
{
	auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < k; i++)
		if (!send(uint32_t(i)))
			return -1;
	sync();
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
	           .count() /
	       k;
}

uint64_t context_switches(pid_t pid)
{
	uint64_t total = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		// A thread that ended since the directory was read has no status file, and adds nothing.
		std::ifstream f(dir + "/" + e->d_name + "/status");
		std::string line;
		while (std::getline(f, line))
			if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
			    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
				total += std::stoull(line.substr(line.find(':') + 1));
	}
	closedir(d);
	return total;
}

namespace
{

// The CPUs the program was started on (taskset's, a cgroup's), read before
// the first change: a free run stays off the CPUs it was kept from.
const cpu_set_t &inherited_cpus()
{
	static const cpu_set_t cpus = [] {
		cpu_set_t s;
		CPU_ZERO(&s);
		if (sched_getaffinity(0, sizeof s, &s) != 0)
			CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &s);
		return s;
	}();
	return cpus;
}

} // namespace

void pin(bool pinned)
{
	// Must come before the first sched_setaffinity below, or the saved mask would be the narrowed
	// one and a later free run would stay pinned.
	const cpu_set_t &from = inherited_cpus();
	cpu_set_t s = from;
	if (pinned) {
		CPU_ZERO(&s);
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &from)) {
				CPU_SET(c, &s);
				break;
			}
	}
	sched_setaffinity(0, sizeof s, &s);
}

} // namespace ipcmbench
