// SPDX-License-Identifier: MIT
//
// The program's descendants, from /proc.
#include "runner/descendants.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <unistd.h>

namespace ipcmsim::runner
{

namespace
{

bool subreaper = false;

// Whether process pid's environment holds run_env naming runner.
bool names_runner(pid_t pid, pid_t runner)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/environ", int(pid));
	FILE *f = std::fopen(path, "re");
	if (!f)
		return false;
	const std::string want = std::string(run_env) + "=" + std::to_string(runner);
	std::string var;
	bool found = false;
	for (int c; !found && (c = std::fgetc(f)) != EOF;) {
		if (c)
			var += char(c);
		else {
			found = var == want;
			var.clear();
		}
	}
	std::fclose(f);
	return found;
}

struct Entry {
	Process proc;
	pid_t parent;
};

// One process's name and parent from /proc/PID/stat; false for a zombie
// or a process gone meanwhile.
bool read_stat(pid_t pid, Entry &e, bool zombies = false)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
	FILE *f = std::fopen(path, "re");
	if (!f)
		return false;
	char buf[512];
	size_t n = std::fread(buf, 1, sizeof buf - 1, f);
	std::fclose(f);
	buf[n] = 0;
	// pid (name) state ppid ...: the name may hold anything, the last ')'
	// ends it.
	std::string s(buf, n);
	size_t open = s.find('('), close = s.rfind(')');
	if (open == std::string::npos || close == std::string::npos || close < open)
		return false;
	char state = 0;
	int parent = 0;
	if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &parent) != 2)
		return false;
	if (!zombies && (state == 'Z' || state == 'X'))
		return false;
	e.proc = {pid, s.substr(open + 1, close - open - 1)};
	e.parent = pid_t(parent);
	return true;
}

} // namespace

void adopt_orphans()
{
	subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::vector<Process> descendants()
{
	std::multimap<pid_t, Entry> by_parent;
	if (DIR *d = opendir("/proc")) {
		while (dirent *de = readdir(d)) {
			if (!std::isdigit(static_cast<unsigned char>(de->d_name[0])))
				continue;
			Entry e;
			if (read_stat(pid_t(std::atoi(de->d_name)), e))
				by_parent.emplace(e.parent, e);
		}
		closedir(d);
	}
	std::vector<Process> out;
	std::set<pid_t> seen;
	// p and the processes below it.
	auto below = [&](pid_t root) {
		std::vector<pid_t> todo = {root};
		while (!todo.empty()) {
			pid_t p = todo.back();
			todo.pop_back();
			auto [b, e] = by_parent.equal_range(p);
			for (auto it = b; it != e; ++it)
				if (seen.insert(it->second.proc.pid).second) {
					out.push_back(it->second.proc);
					todo.push_back(it->second.proc.pid);
				}
		}
	};
	below(getpid());
	if (!subreaper) {
		// Orphans went to another reaper: found by their mark.
		for (auto &[parent, e] : by_parent)
			if (e.proc.pid != getpid() && !seen.count(e.proc.pid) &&
			    names_runner(e.proc.pid, getpid())) {
				seen.insert(e.proc.pid);
				out.push_back(e.proc);
				below(e.proc.pid);
			}
	}
	return out;
}

Membership run_member(pid_t pid, pid_t runner)
{
	if (names_runner(pid, runner))
		return Membership::inside;
	// Up the tree to pid 1 (or 0: a parent outside the namespace); a
	// bound on the steps in case a process's parent changes under the walk.
	pid_t p = pid;
	for (int steps = 0; steps < 65536; steps++) {
		Entry e;
		if (!read_stat(p, e, true))
			return Membership::unknown;
		if (e.parent == runner)
			return Membership::inside;
		if (e.parent <= 1)
			return Membership::outside;
		p = e.parent;
	}
	return Membership::unknown;
}

void signal_each(const std::vector<Process> &procs, int sig)
{
	for (const Process &p : procs)
		kill(p.pid, sig);
}

std::string named(const std::vector<Process> &procs, size_t cap)
{
	std::string s;
	for (size_t i = 0; i < procs.size() && i < cap; i++) {
		if (i)
			s += ", ";
		s += "pid " + std::to_string(procs[i].pid) + " (" + procs[i].name + ")";
	}
	if (procs.size() > cap)
		s += " and " + std::to_string(procs.size() - cap) + " more";
	return s;
}

} // namespace ipcmsim::runner
