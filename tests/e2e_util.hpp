// SPDX-License-Identifier: MIT
//
// Black-box runs of the programs under the ipcm_sim runner: a process
// runner that keeps the child's standard output and standard error apart,
// and readers for the runner's trace and final report.
//
// The including target defines IPCM_E2E_SIM (the runner's path) and
// IPCM_TARGET_EMULATOR (the emulator's command for a cross build, "" for a
// native one).
#ifndef IPCM_TESTS_E2E_UTIL_HPP
#define IPCM_TESTS_E2E_UTIL_HPP

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chan_util.hpp"

extern char **environ;

namespace e2e
{

struct Result {
	int status = -1;     // exit status; -1 when the child did not exit
	int term_signal = 0; // the signal that ended it, if one did
	bool timed_out = false;
	std::string out;    // the child's standard output
	std::string err;    // the child's standard error
	std::string trace;  // the trace file, when one was asked for
	double seconds = 0; // wall time from start to exit
};

inline std::string read_file(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return s;
	char buf[8192];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

inline std::vector<std::string> split_words(const std::string &text)
{
	std::vector<std::string> w;
	size_t at = 0;
	while (at < text.size()) {
		size_t sp = text.find(' ', at);
		if (sp == std::string::npos)
			sp = text.size();
		if (sp > at)
			w.push_back(text.substr(at, sp - at));
		at = sp + 1;
	}
	return w;
}

// A private directory for one run's output files, removed afterwards.
class Scratch
{
public:
	Scratch()
	{
		std::string t = testing::TempDir() + "ipcm_e2e_XXXXXX";
		std::vector<char> buf(t.begin(), t.end());
		buf.push_back('\0');
		if (mkdtemp(buf.data()))
			dir_ = buf.data();
	}
	~Scratch()
	{
		for (const std::string &f : files_)
			unlink(f.c_str());
		if (!dir_.empty())
			rmdir(dir_.c_str());
	}
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	bool ok() const { return !dir_.empty(); }
	std::string file(const std::string &name)
	{
		files_.push_back(dir_ + "/" + name);
		return files_.back();
	}

private:
	std::string dir_;
	std::vector<std::string> files_;
};

// Runs argv (argv[0] a path) with standard input from /dev/null and
// standard output and standard error each into a file of its own. `env`
// holds NAME=VALUE entries that are added to, or replace, the inherited
// environment. The child leads a process group of its own, so that a run
// that outlives `limit` is ended together with whatever it started.
inline Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                  std::chrono::seconds limit = std::chrono::seconds(90))
{
	Result r;
	Scratch scratch;
	if (!scratch.ok() || argv.empty()) {
		ADD_FAILURE() << "cannot prepare the run: " << std::strerror(errno);
		return r;
	}
	std::string out_path = scratch.file("stdout"), err_path = scratch.file("stderr");

	std::vector<std::string> envs = env;
	for (char **e = environ; *e; e++) {
		const char *eq = std::strchr(*e, '=');
		size_t len = eq ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
		bool replaced = false;
		for (const std::string &mine : env)
			replaced = replaced || mine.compare(0, len, *e, len) == 0;
		if (!replaced)
			envs.push_back(*e);
	}
	std::vector<char *> envp, args;
	for (std::string &s : envs)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	std::vector<std::string> words = argv;
	for (std::string &s : words)
		args.push_back(s.data());
	args.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
	                                 0600);
	posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
	                                 0600);
	posix_spawnattr_init(&attr);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
	posix_spawnattr_setpgroup(&attr, 0);

	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	if (rc != 0) {
		ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
		return r;
	}
	int st = 0;
	for (;;) {
		pid_t w = waitpid(pid, &st, WNOHANG);
		if (w == pid)
			break;
		if (w < 0 && errno != EINTR) {
			ADD_FAILURE() << "waitpid: " << std::strerror(errno);
			return r;
		}
		if (!r.timed_out && std::chrono::steady_clock::now() - start > limit) {
			r.timed_out = true;
			kill(-pid, SIGKILL);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	if (WIFEXITED(st))
		r.status = WEXITSTATUS(st);
	else if (WIFSIGNALED(st))
		r.term_signal = WTERMSIG(st);
	r.out = read_file(out_path);
	r.err = read_file(err_path);
	if (r.timed_out)
		ADD_FAILURE() << argv[0] << " ran longer than " << limit.count() << " s";
	return r;
}

// ipcm_sim [sim_options] [--trace=FILE] -- program [args...], the runner
// started through the emulator in a cross build (it finds qemu-user for
// the program by itself).
inline Result run_sim(const std::vector<std::string> &sim_options, const std::string &program,
                      const std::vector<std::string> &args, bool with_trace = true,
                      std::vector<std::string> env = {})
{
	Scratch scratch;
	std::string trace_path = scratch.file("trace");
	std::vector<std::string> argv = split_words(IPCM_TARGET_EMULATOR);
	argv.push_back(IPCM_E2E_SIM);
	argv.insert(argv.end(), sim_options.begin(), sim_options.end());
	if (with_trace)
		argv.push_back("--trace=" + trace_path);
	argv.push_back("--");
	argv.push_back(program);
	argv.insert(argv.end(), args.begin(), args.end());
	// A 32-bit sanitizer runtime under qemu cannot run its leak checker.
	if (!std::string(IPCM_TARGET_EMULATOR).empty()) {
		const char *asan = std::getenv("ASAN_OPTIONS");
		env.push_back(std::string("ASAN_OPTIONS=") +
		              (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0");
	}
	Result r = run(argv, env);
	if (with_trace)
		r.trace = read_file(trace_path);
	return r;
}

// ---------------------------------------------------------------------------
// The trace: one line per descriptor that crossed, as
//   app->rtos ipcm_anon port 2 msg 0 buffer pos 0x00000 len 5 flushed text "a bc\n"
//   rtos->app ipcm      port 1 msg 3 param 0x00001003 (4099)

struct Crossing {
	bool to_rtos = false; // app->rtos; otherwise rtos->app
	std::string node;     // "ipcm_anon", "ipcm", ...
	unsigned port = 0, msg_id = 0;
	bool is_param = false;
	uint32_t param = 0;
	uint32_t pos = 0, len = 0;
	bool flushed = false;     // buffer messages to the companion core
	bool has_payload = false; // the payload lay inside the pool
	std::string payload;      // its bytes
};

class Cursor
{
public:
	explicit Cursor(const std::string &s) : s_(s) {}
	std::string word()
	{
		while (at_ < s_.size() && s_[at_] == ' ')
			at_++;
		size_t b = at_;
		while (at_ < s_.size() && s_[at_] != ' ')
			at_++;
		return s_.substr(b, at_ - b);
	}
	bool number(uint32_t &v)
	{
		std::string w = word();
		if (w.empty())
			return false;
		char *end = nullptr;
		unsigned long x = std::strtoul(w.c_str(), &end, 0);
		v = static_cast<uint32_t>(x);
		return *end == '\0';
	}
	std::string rest()
	{
		while (at_ < s_.size() && s_[at_] == ' ')
			at_++;
		return s_.substr(at_);
	}

private:
	const std::string &s_;
	size_t at_ = 0;
};

inline bool unquote(const std::string &q, std::string &out)
{
	if (q.size() < 2 || q.front() != '"' || q.back() != '"')
		return false;
	out.clear();
	for (size_t i = 1; i + 1 < q.size(); i++) {
		char c = q[i];
		if (c != '\\') {
			out += c;
			continue;
		}
		if (++i + 1 >= q.size())
			return false;
		switch (q[i]) {
		case 'n':
			out += '\n';
			break;
		case 't':
			out += '\t';
			break;
		case 'r':
			out += '\r';
			break;
		case '0':
			out += '\0';
			break;
		default:
			out += q[i];
		}
	}
	return true;
}

inline bool unhex(const std::string &h, std::string &out)
{
	if (h.size() % 2)
		return false;
	out.clear();
	for (size_t i = 0; i < h.size(); i += 2) {
		char *end = nullptr;
		std::string two = h.substr(i, 2);
		long v = std::strtol(two.c_str(), &end, 16);
		if (*end != '\0')
			return false;
		out += static_cast<char>(v);
	}
	return true;
}

inline bool parse_crossing(const std::string &line, Crossing &c)
{
	Cursor k(line);
	std::string dir = k.word();
	if (dir != "app->rtos" && dir != "rtos->app")
		return false;
	c.to_rtos = dir == "app->rtos";
	c.node = k.word();
	uint32_t port, msg;
	if (k.word() != "port" || !k.number(port) || k.word() != "msg" || !k.number(msg))
		return false;
	c.port = port;
	c.msg_id = msg;
	std::string kind = k.word();
	if (kind == "param") {
		c.is_param = true;
		return k.number(c.param);
	}
	if (kind != "buffer" || k.word() != "pos" || !k.number(c.pos) || k.word() != "len" ||
	    !k.number(c.len))
		return false;
	std::string rest = k.rest();
	for (const char *flag : {"flushed ", "NOT-FLUSHED "}) {
		if (rest.compare(0, std::strlen(flag), flag) == 0) {
			c.flushed = flag[0] == 'f';
			rest.erase(0, std::strlen(flag));
		}
	}
	if (rest.compare(0, 5, "text ") == 0)
		c.has_payload = unquote(rest.substr(5), c.payload);
	else if (rest.compare(0, 4, "hex ") == 0)
		c.has_payload = unhex(rest.substr(4), c.payload);
	else if (rest == "hex")
		c.has_payload = true; // len 0
	else
		return rest == "(payload outside the pool)";
	return c.has_payload && c.payload.size() == c.len;
}

// Every line of the trace, decoded; a line that does not read as a
// crossing is a test failure.
inline std::vector<Crossing> parse_trace(const std::string &trace)
{
	std::vector<Crossing> v;
	for (const std::string &line : chantest::split_lines(trace)) {
		Crossing c;
		if (parse_crossing(line, c))
			v.push_back(c);
		else
			ADD_FAILURE() << "trace line not understood: " << line;
	}
	return v;
}

inline std::vector<Crossing> crossings(const std::vector<Crossing> &all, bool to_rtos,
                                       const std::string &node)
{
	std::vector<Crossing> v;
	for (const Crossing &c : all)
		if (c.to_rtos == to_rtos && c.node == node)
			v.push_back(c);
	return v;
}

// ---------------------------------------------------------------------------
// The final report on the runner's standard error.

struct Report {
	bool accounts = false; // the "pool:" line was there
	unsigned long taken = 0, returned = 0, held = 0;
	bool clean = false; // "ipcm_sim: no violations"
	std::vector<std::string> violations;
};

inline Report parse_report(const std::string &err)
{
	Report r;
	for (const std::string &line : chantest::split_lines(err)) {
		if (std::sscanf(line.c_str(), "ipcm_sim: pool: %lu taken, %lu returned, %lu held",
		                &r.taken, &r.returned, &r.held) == 3)
			r.accounts = true;
		else if (line == "ipcm_sim: no violations")
			r.clean = true;
		else if (line.compare(0, 21, "ipcm_sim: violation: ") == 0)
			r.violations.push_back(line.substr(21));
	}
	return r;
}

// True for a diagnostic line: "<level>[function:line]message".
inline bool is_log_line(const std::string &line)
{
	for (const char *level : {"<err>[", "<warning>[", "<info>[", "<debug>["}) {
		size_t n = std::strlen(level);
		if (line.compare(0, n, level) != 0)
			continue;
		size_t colon = line.find(':', n), close = line.find(']', n);
		if (colon == std::string::npos || close == std::string::npos || colon > close ||
		    colon == n || close == colon + 1)
			return false;
		for (size_t i = colon + 1; i < close; i++)
			if (line[i] < '0' || line[i] > '9')
				return false;
		return true;
	}
	return false;
}

// Lines of `text` that begin with `prefix`.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
	std::vector<std::string> v;
	for (const std::string &l : chantest::split_lines(text))
		if (l.compare(0, prefix.size(), prefix) == 0)
			v.push_back(l);
	return v;
}

inline bool has_line(const std::string &text, const std::string &line)
{
	for (const std::string &l : chantest::split_lines(text))
		if (l == line)
			return true;
	return false;
}

} // namespace e2e

#endif // IPCM_TESTS_E2E_UTIL_HPP
