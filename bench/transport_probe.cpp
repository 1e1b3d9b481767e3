// SPDX-License-Identifier: MIT
#include "transport_probe.hpp"

#include <dirent.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace ipcmbench
{

// Times messages from a sender to a receive thread, singly or as a flood, and sums scheduling
// counts from /proc. round_trips leans on the shared Arrivals: its wait has no timeout, so a
// message sent but never delivered blocks it. A failed send gives zeros there and -1 from flood.
RoundTrips round_trips(const std::function<bool(uint32_t)> &send, Arrivals &arrivals, int k)
{
	std::vector<double> t(static_cast<size_t>(k));
	// Counting from what has already arrived lets one Arrivals serve several runs: with base 10,
	// send 0 waits for 11.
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
	// Only the middle value needs its sorted place; k = 4 takes index 2, the upper middle.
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

void pin(bool to_cpu0)
{
	cpu_set_t s;
	CPU_ZERO(&s);
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	for (long c = 0; c < (to_cpu0 ? 1 : n) && c < CPU_SETSIZE; c++)
		CPU_SET(int(c), &s);
	sched_setaffinity(0, sizeof s, &s);
}

} // namespace ipcmbench
