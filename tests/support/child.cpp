// SPDX-License-Identifier: MIT
#include "child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Starts a command as a child process, waits for its end and gathers output, exit state and run
// time into a Result. run(), run_program() and run_interactive() all end in run_with(), which
// sends the two output streams to files in a Scratch directory, polls for the child's end and
// reads the files back. The child leads a process group, so signals go to -pid and reach what it
// started within that group. A failure to prepare, start or wait is recorded as a test failure and
// the Result so far is returned.
extern char **environ;

namespace ipcmtest
{

const std::vector<std::string> &emulator()
{
	// The build gives the command as one string of space-separated words.
	static const std::vector<std::string> words = [] {
		std::vector<std::string> w;
		const std::string text = IPCM_TARGET_EMULATOR;
		size_t at = 0;
		while (at < text.size()) {
			size_t sp = text.find(' ', at);
			if (sp == std::string::npos)
				sp = text.size();
			// A leading or doubled space gives sp == at and adds no empty word.
			if (sp > at)
				w.push_back(text.substr(at, sp - at));
			at = sp + 1;
		}
		return w;
	}();
	return words;
}

bool emulated()
{
	return !emulator().empty();
}

// Gives "" for a file that cannot be opened, so callers cannot tell a missing file from an empty
// one.
std::string read_file(const std::string &path)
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

Scratch::Scratch()
{
	std::string t = testing::TempDir() + "ipcm_test_XXXXXX";
	// mkdtemp() rewrites the X's in place, so it needs a writable, NUL-terminated copy. On failure
	// dir_ stays empty, which ok() reports.
	std::vector<char> buf(t.begin(), t.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()))
		dir_ = buf.data();
}

Scratch::~Scratch()
{
	// rmdir() removes only an empty directory, so the files go first; a registered file that was
	// never created does no harm.
	for (const std::string &f : files_)
		unlink(f.c_str());
	if (!dir_.empty())
		rmdir(dir_.c_str());
}

std::string Scratch::file(const std::string &name)
{
	files_.push_back(dir_ + "/" + name);
	return files_.back();
}

namespace
{

// run(), with `meanwhile` also told where the child's standard output goes.
Result run_with(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                std::chrono::seconds limit,
                const std::function<void(pid_t, const std::string &)> &meanwhile)
{
	Result r;
	Scratch scratch;
	if (!scratch.ok() || argv.empty()) {
		ADD_FAILURE() << "cannot prepare the run: " << std::strerror(errno);
		return r;
	}
	std::string out_path = scratch.file("stdout"), err_path = scratch.file("stderr");

	std::vector<std::string> envs = env;
	// The comparison includes the '=': for an inherited "PATH=/bin" len is 5, and only an entry
	// starting "PATH=" replaces it, not "PATHS=x".
	for (char **e = environ; *e; e++) {
		const char *eq = std::strchr(*e, '=');
		size_t len = eq ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
		bool replaced = false;
		for (const std::string &mine : env)
			replaced = replaced || mine.compare(0, len, *e, len) == 0;
		if (!replaced)
			envs.push_back(*e);
	}
	// These arrays point into the strings of envs and words, which must not change until the spawn
	// is done.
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
	// Group 0 means a new group whose id is the child's own pid.
	posix_spawnattr_setpgroup(&attr, 0);

	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	// posix_spawnp() returns the error number instead of setting errno.
	int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	if (rc != 0) {
		ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
		return r;
	}
	// Runs to completion before the first wait: its time counts towards `limit`, but the limit is
	// not enforced meanwhile.
	if (meanwhile)
		meanwhile(pid, out_path);
	int st = 0;
	for (;;) {
		pid_t w = waitpid(pid, &st, WNOHANG);
		if (w == pid)
			break;
		if (w < 0 && errno != EINTR) {
			ADD_FAILURE() << "waitpid: " << std::strerror(errno);
			return r;
		}
		// The kill is sent once; the loop goes on until waitpid() has reaped the child.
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
	// Must happen before `scratch` goes out of scope and deletes both files.
	r.out = read_file(out_path);
	r.err = read_file(err_path);
	if (r.timed_out)
		ADD_FAILURE() << argv[0] << " ran longer than " << limit.count() << " s";
	return r;
}

} // namespace

Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           std::chrono::seconds limit, const std::function<void(pid_t)> &meanwhile)
{
	// Left empty without a callback, because run_with() tests it and calling an empty
	// std::function throws.
	std::function<void(pid_t, const std::string &)> m;
	if (meanwhile)
		m = [&](pid_t pid, const std::string &) { meanwhile(pid); };
	return run_with(argv, env, limit, m);
}

std::string Running::out() const
{
	return read_file(out_path_);
}

bool Running::wait_for(const std::function<bool(const std::string &)> &seen) const
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	// Rereads the whole output each round and does not notice the child's exit, so false means
	// only that `seen` did not hold in time.
	while (std::chrono::steady_clock::now() < end) {
		if (seen(out()))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

void Running::interrupt() const
{
	kill(-pid_, SIGINT);
}

Result run_interactive(const std::vector<std::string> &argv,
                       const std::function<void(const Running &)> &meanwhile,
                       std::chrono::seconds limit)
{
	return run_with(argv, {}, limit, [&](pid_t pid, const std::string &out_path) {
		// HasFatalFailure() covers the whole current test, so a fatal failure from before this run
		// also gets the child killed.
		meanwhile(Running(pid, out_path));
		// A failed assertion left the child running: end it now.
		if (testing::Test::HasFatalFailure())
			kill(-pid, SIGKILL);
	});
}

Result run_program(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &env, std::chrono::seconds limit,
                   const std::function<void(pid_t)> &meanwhile)
{
	std::vector<std::string> argv = emulator();
	argv.push_back(program);
	argv.insert(argv.end(), args.begin(), args.end());
	std::vector<std::string> envs = env;
	// A 32-bit sanitizer runtime under qemu cannot run its leak checker.
	if (emulated()) {
		// Inherited options are kept in front: "a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0".
		const char *asan = std::getenv("ASAN_OPTIONS");
		envs.push_back(std::string("ASAN_OPTIONS=") +
		               (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0");
	}
	return run(argv, envs, limit, meanwhile);
}

} // namespace ipcmtest
