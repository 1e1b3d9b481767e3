// SPDX-License-Identifier: MIT
//
// Hostile and crowded programs for the runner, with raw device calls (no
// library): each prints what it found, one line a finding, and leaves the
// verdict on the runner's accounts to the test.
//   scribble SEED   a sibling uses the pool while this process writes random
//                   bytes over every writable mapping it has but its stack
//                   and the C and C++ run-time's (and a sanitizer's private
//                   memory), then goes on calling
//   kill            children killed with SIGKILL while they loop over one
//                   kind of pool call each, a sibling using the pool
//                   meanwhile
//   crowd N         N processes sharing the pool at once, each checking that
//                   no buffer it holds is written by another
//   foreign         a process takes many buffers, another gives back the
//                   places after them (set aside for the first): refused
//   fork-lease      a parent takes many buffers, forks, and parent and
//                   child take more at once: no buffer is both's
// Run with --echo=anon (kill sends buffer messages and reads the echoes).
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ipcm_driver.h"

namespace
{

// A line on standard output, written at once (no stdio buffer: the heap may
// be written over).
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n > 0 && write(1, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0)
		_exit(3);
}

int get(int core, int size)
{
	return ioctl(core, IPCM_IOC_GET_BUFF, size);
}

int put(int core, int pos)
{
	return ioctl(core, IPCM_IOC_RELEASE_BUFF, pos);
}

int cache(int core, uint32_t code, uint32_t pos, uint32_t len)
{
	uint32_t r[2] = {pos, len};
	return ioctl(core, code, r);
}

uint32_t get32(int core, uint32_t code)
{
	uint32_t v = 0;
	return ioctl(core, code, &v) == 0 ? v : 0;
}

// The pool as this process sees it: its first byte (position 0) in the
// mapped window, and the bytes buffers may cover.
struct Pool {
	char *base = nullptr;
	uint32_t limit = 0;
};

Pool map_pool(int core)
{
	Pool p;
	const uint32_t pool = get32(core, IPCM_IOC_POOL_ADDR),
	               rtos = get32(core, IPCM_IOC_RTOS_ADDR);
	const uint32_t rtos_size = get32(core, IPCM_IOC_RTOS_SIZE),
	               size = get32(core, IPCM_IOC_POOL_SIZE),
	               off = get32(core, IPCM_IOC_POS_OFFSET);
	int mem = open(IPCM_DEV_MEM, O_RDWR | O_SYNC);
	if (mem < 0)
		return p;
	void *m = mmap(nullptr, rtos_size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, off_t(rtos));
	close(mem);
	if (m == MAP_FAILED)
		return p;
	p.base = static_cast<char *>(m) + (pool - rtos) + off;
	p.limit = size - off - 16; // the tail no buffer covers
	return p;
}

// The pool's answers to this process, checked: `rounds` times four buffers
// of different sizes taken (inside the pool, 64-byte aligned, apart from
// each other), each flushed and returned, and a position no buffer starts at
// refused. With `marks`, each buffer is filled with this process's mark
// and found so before it is returned: no other process had it meanwhile.
// The runner's accounts of this process are right when every answer is. 0
// when they all were.
int use_pool(const char *who, int rounds, bool marks)
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	if (core < 0) {
		say("%s FAIL open core (errno %d)\n", who, errno);
		return 1;
	}
	Pool pool = map_pool(core);
	if (!pool.base) {
		say("%s FAIL no window\n", who);
		return 1;
	}
	const char mark = char(getpid());
	for (int i = 0; i < rounds; i++) {
		const int sizes[4] = {1 + i % 64, 64, 200 + i % 100, 1024};
		int pos[4];
		for (int k = 0; k < 4; k++) {
			pos[k] = get(core, sizes[k]);
			if (pos[k] < 0 || pos[k] % 64 ||
			    uint32_t(pos[k]) + uint32_t(sizes[k]) > pool.limit) {
				say("%s FAIL round %d: get(%d) gave %d (errno %d)\n", who, i,
				    sizes[k], pos[k], errno);
				return 1;
			}
			for (int j = 0; j < k; j++)
				if (pos[j] < pos[k] + sizes[k] && pos[k] < pos[j] + sizes[j]) {
					say("%s FAIL round %d: buffers at %d and %d overlap\n", who,
					    i, pos[j], pos[k]);
					return 1;
				}
			if (marks)
				std::memset(pool.base + pos[k], mark, size_t(sizes[k]));
			if (cache(core, IPCM_IOC_FLUSH, uint32_t(pos[k]), uint32_t(sizes[k])) !=
			    0) {
				say("%s FAIL round %d: flush (errno %d)\n", who, i, errno);
				return 1;
			}
		}
		for (int k = 0; k < 4; k++) {
			for (int b = 0; marks && b < sizes[k]; b++)
				if (pool.base[pos[k] + b] != mark) {
					say("%s FAIL round %d: buffer %d written by another\n", who,
					    i, pos[k]);
					return 1;
				}
			errno = 0;
			if (put(core, pos[k]) != 0) {
				say("%s FAIL round %d: release of %d (errno %d)\n", who, i, pos[k],
				    errno);
				return 1;
			}
		}
		errno = 0;
		if (put(core, pos[i % 4] + 1) != -1 || errno != EINVAL) {
			say("%s FAIL round %d: a position no buffer starts at not refused\n", who,
			    i);
			return 1;
		}
	}
	close(core);
	say("%s ok\n", who);
	return 0;
}

pid_t start(const char *who, int rounds, bool marks)
{
	pid_t p = fork();
	if (p == 0)
		_exit(use_pool(who, rounds, marks));
	return p;
}

bool ended_well(pid_t p)
{
	int st = 0;
	return waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ---- scribble

uint64_t rng;
uint64_t next_random()
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return rng;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Whether a mapping of /proc/self/maps is one this process needs to run on
// (its stack, the kernel's pages, the C and C++ run-time, the program; with
// a sanitizer, whose run-time keeps its state in private anonymous memory,
// every such mapping).
bool kept(const char *line, const char *self)
{
	if (sanitized) {
		char perms[8] = {};
		unsigned long ino = 1;
		if (std::sscanf(line, "%*x-%*x %7s %*x %*x:%*x %lu", perms, &ino) == 2 &&
		    perms[3] == 'p' && ino == 0)
			return true;
	}
	static const char *const keep[] = {"[stack",   "[vvar",   "[vdso", "[vsyscall",
	                                   "/libc.so", "/libc-",  "/ld-",  "/libstdc++",
	                                   "/libgcc",  "/libm.so"};
	for (const char *k : keep)
		if (std::strstr(line, k))
			return true;
	return *self && std::strstr(line, self);
}

int scribble(uint64_t seed)
{
	rng = seed ? seed : 1;
	// The window is written over too: no marks.
	pid_t sibling = start("sibling", 3000, false);
	int core = open(IPCM_DEV_CORE, O_RDWR);
	for (int i = 0; i < 8; i++)
		get(core, 64 * (i + 1));
	char self[512] = {};
	if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
		self[0] = 0;
	// The list first, then the writes: the list's own memory is written over.
	struct Range {
		uintptr_t lo, hi;
	};
	static Range ranges[512];
	int n = 0;
	FILE *maps = std::fopen("/proc/self/maps", "r");
	char line[1024];
	while (maps && n < 512 && std::fgets(line, sizeof line, maps)) {
		unsigned long lo, hi;
		char perms[8] = {};
		if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3 || perms[1] != 'w' ||
		    kept(line, self))
			continue;
		ranges[n++] = Range{uintptr_t(lo), uintptr_t(hi)};
	}
	if (maps)
		std::fclose(maps);
	uintptr_t bytes = 0;
	for (int i = 0; i < n; i++) {
		auto *p = reinterpret_cast<uint64_t *>(ranges[i].lo);
		for (; reinterpret_cast<uintptr_t>(p) < ranges[i].hi; p++)
			*p = next_random();
		bytes += ranges[i].hi - ranges[i].lo;
	}
	say("written over: %d mappings, %lu bytes\n", n, static_cast<unsigned long>(bytes));
	// Whatever the interposer makes of its memory now: more calls.
	for (int i = 0; i < 300; i++) {
		int p = get(core, int(next_random() % 4096));
		put(core, p >= 0 ? p : int(next_random() % 0x100000));
		cache(core, IPCM_IOC_FLUSH, uint32_t(next_random() % 0x100000), 64);
	}
	say("sibling %s\n", ended_well(sibling) ? "ended well" : "FAILED");
	_exit(0);
}

// ---- kill

// One kind of call, in a loop until killed; a byte on `ready` once it runs.
[[noreturn]] void victim(int kind, int ready)
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	int anon = kind == 3 ? open(IPCM_DEV_ANON, O_RDWR) : -1;
	bool told = false;
	for (uint32_t i = 0;; i++) {
		switch (kind) {
		case 0: { // takes, a few held at a time
			int p[4];
			for (int &x : p)
				x = get(core, 64);
			for (int x : p)
				put(core, x);
			break;
		}
		case 1: { // cache requests on a buffer held
			int p = get(core, 64);
			cache(core, IPCM_IOC_FLUSH, uint32_t(p), 64);
			cache(core, IPCM_IOC_INVALIDATE, uint32_t(p), 64);
			put(core, p);
			break;
		}
		case 2: // takes and returns, one at a time
			put(core, get(core, 64));
			break;
		case 3: { // buffer messages sent, their echoes read and returned
			int p = get(core, 64);
			cache(core, IPCM_IOC_FLUSH, uint32_t(p), 64);
			uint8_t d[8] = {3, 0, 0, 0};
			const uint32_t w = uint32_t(p) | 64u << 20;
			std::memcpy(d + 4, &w, 4);
			if (write(anon, d, 8) == 8) {
				pollfd pf{anon, POLLIN, 0};
				uint8_t e[8];
				if (poll(&pf, 1, 5000) == 1 && read(anon, e, 8) == 8 &&
				    !(e[1] & 0x80)) {
					uint32_t ew;
					std::memcpy(&ew, e + 4, 4);
					put(core, int(ew & 0xfffffu));
				}
			}
			break;
		}
		}
		if (!told && i == 20) {
			told = write(ready, "r", 1) == 1;
		}
	}
}

int kill_mid_call()
{
	pid_t sibling = start("sibling", 2000, true);
	int killed = 0;
	for (int round = 0; round < 10; round++)
		for (int kind = 0; kind < 4; kind++) {
			int fds[2];
			if (pipe(fds) != 0)
				return 1;
			pid_t v = fork();
			if (v == 0) {
				close(fds[0]);
				victim(kind, fds[1]);
			}
			close(fds[1]);
			char c;
			// Killed at once once it loops: somewhere in one of its calls.
			if (read(fds[0], &c, 1) == 1 && kill(v, SIGKILL) == 0)
				killed++;
			close(fds[0]);
			waitpid(v, nullptr, 0);
		}
	say("killed %d\n", killed);
	say("sibling %s\n", ended_well(sibling) ? "ended well" : "FAILED");
	return 0;
}

// ---- crowd

int crowd(int n)
{
	std::vector<pid_t> kids;
	for (int k = 0; k < n; k++) {
		pid_t p = fork();
		if (p == 0) {
			int core = open(IPCM_DEV_CORE, O_RDWR);
			Pool pool = map_pool(core);
			if (!pool.base) {
				say("crowd %d FAIL no window\n", k);
				_exit(1);
			}
			const char mark = char('A' + k);
			for (int round = 0; round < 200; round++) {
				int held[8];
				for (int i = 0; i < 8; i++) {
					const int size = 64 * (1 + (round + i + k) % 4);
					held[i] = get(core, size);
					if (held[i] < 0 ||
					    uint32_t(held[i]) + uint32_t(size) > pool.limit) {
						say("crowd %d FAIL get (errno %d)\n", k, errno);
						_exit(1);
					}
					std::memset(pool.base + held[i], mark, size_t(size));
				}
				for (int i = 0; i < 8; i++) {
					const int size = 64 * (1 + (round + i + k) % 4);
					for (int b = 0; b < size; b++)
						if (pool.base[held[i] + b] != mark) {
							say("crowd %d FAIL buffer %d written by "
							    "another\n",
							    k, held[i]);
							_exit(1);
						}
					if (put(core, held[i]) != 0) {
						say("crowd %d FAIL release (errno %d)\n", k, errno);
						_exit(1);
					}
				}
			}
			say("crowd %d ok\n", k);
			_exit(0);
		}
		kids.push_back(p);
	}
	int good = 0;
	for (pid_t p : kids)
		good += ended_well(p) ? 1 : 0;
	say("crowd: %d of %d ended well\n", good, n);
	return good == n ? 0 : 1;
}

// ---- foreign, fork-lease

// Takes n 64-byte buffers into held, each marked with `mark`; the highest.
int take_many(int core, const Pool &pool, int n, char mark, std::vector<int> &held)
{
	int top = -1;
	for (int i = 0; i < n; i++) {
		int p = get(core, 64);
		if (p < 0)
			break;
		std::memset(pool.base + p, mark, 64);
		held.push_back(p);
		top = p > top ? p : top;
	}
	return top;
}

bool marks_intact(const Pool &pool, const std::vector<int> &held, char mark)
{
	for (int p : held)
		for (int b = 0; b < 64; b++)
			if (pool.base[p + b] != mark)
				return false;
	return true;
}

int foreign()
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	Pool pool = map_pool(core);
	std::vector<int> held;
	const int top = take_many(core, pool, 40, 'P', held);
	pid_t c = fork();
	if (c == 0) {
		int other = open(IPCM_DEV_CORE, O_RDWR);
		int given = 0;
		for (int i = 1; i <= 64; i++)
			if (put(other, top + 64 * i) == 0)
				given++;
		say("foreign releases past the holder's buffers: %d answered 0\n", given);
		_exit(0);
	}
	waitpid(c, nullptr, 0);
	take_many(core, pool, 40, 'P', held);
	say("holder's buffers %s\n", marks_intact(pool, held, 'P') ? "intact" : "written over");
	for (int p : held)
		put(core, p);
	return 0;
}

int fork_lease()
{
	int core = open(IPCM_DEV_CORE, O_RDWR);
	Pool pool = map_pool(core);
	std::vector<int> held;
	take_many(core, pool, 40, 'P', held);
	int to_parent[2], to_child[2];
	if (pipe(to_parent) != 0 || pipe(to_child) != 0)
		return 1;
	pid_t c = fork();
	std::vector<int> mine;
	const char mark = c == 0 ? 'C' : 'P';
	take_many(core, pool, 40, mark, mine);
	// Both have taken theirs before either looks.
	char b = 0;
	if (c == 0) {
		if (write(to_parent[1], "c", 1) != 1 || read(to_child[0], &b, 1) != 1)
			_exit(1);
	} else {
		if (read(to_parent[0], &b, 1) != 1 || write(to_child[1], "p", 1) != 1)
			return 1;
	}
	const bool ok = marks_intact(pool, mine, mark);
	say("%s's buffers %s\n", c == 0 ? "child" : "parent", ok ? "intact" : "written over");
	for (int p : mine)
		put(core, p);
	if (c == 0)
		_exit(0);
	waitpid(c, nullptr, 0);
	for (int p : held)
		put(core, p);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const std::string what = argc > 1 ? argv[1] : "";
	if (what == "scribble")
		return scribble(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
	if (what == "kill")
		return kill_mid_call();
	if (what == "foreign")
		return foreign();
	if (what == "fork-lease")
		return fork_lease();
	if (what == "crowd")
		return crowd(argc > 2 ? std::atoi(argv[2]) : 16);
	std::fprintf(stderr, "usage: hostile scribble SEED | kill | crowd N\n");
	return 2;
}
