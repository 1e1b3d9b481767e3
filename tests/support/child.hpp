// SPDX-License-Identifier: MIT
//
// Running a program of this build as a child process, the way a user
// starts it: in a cross build under the build's emulator (qemu-user), with
// its standard output and standard error kept apart.
#ifndef IPCM_TESTS_SUPPORT_CHILD_HPP
#define IPCM_TESTS_SUPPORT_CHILD_HPP

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ipcmtest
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

// The emulator's command words for a program of this build: none for a
// native build, e.g. {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf"} for a
// cross build.
const std::vector<std::string> &emulator();

// True for a cross build, whose programs run under the emulator.
bool emulated();

std::string read_file(const std::string &path);

// A private directory for one run's output files, removed afterwards.
class Scratch
{
public:
	Scratch();
	~Scratch();
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	bool ok() const { return !dir_.empty(); }
	// The path of a new file in it, removed with the directory.
	std::string file(const std::string &name);

private:
	std::string dir_;
	std::vector<std::string> files_;
};

// Runs argv (argv[0] a path or a command name) as it stands, with
// standard input from /dev/null and standard output and standard error each
// into a file of its own. `env` holds NAME=VALUE entries that are added to,
// or replace, the inherited environment. The child leads a process group of
// its own, so that a run that outlives `limit` is ended together with
// whatever it started (a test failure).
// `meanwhile`, when given, is called with the child's pid once it has been
// started (to signal it, say); the wait for its end follows.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           std::chrono::seconds limit = std::chrono::seconds(90),
           const std::function<void(pid_t)> &meanwhile = {});

// Runs a program of this build with `args`, under the emulator in a cross
// build; otherwise as run().
// A child while run_interactive() runs it, in a process group of its own.
class Running
{
public:
	Running(pid_t pid, std::string out_path) : pid_(pid), out_path_(std::move(out_path)) {}
	// Its standard output so far.
	std::string out() const;
	// Waits (up to 60 s) until the standard output so far satisfies `seen`.
	bool wait_for(const std::function<bool(const std::string &)> &seen) const;
	// SIGINT to its process group, as a terminal's Ctrl-C.
	void interrupt() const;

private:
	pid_t pid_;
	std::string out_path_;
};

// Runs argv as run() does, handing the running child to `meanwhile` (which
// ends it, with interrupt() say); a fatal failure in `meanwhile` kills it.
Result run_interactive(const std::vector<std::string> &argv,
                       const std::function<void(const Running &)> &meanwhile,
                       std::chrono::seconds limit = std::chrono::seconds(90));

Result run_program(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {},
                   std::chrono::seconds limit = std::chrono::seconds(90),
                   const std::function<void(pid_t)> &meanwhile = {});

} // namespace ipcmtest

#endif // IPCM_TESTS_SUPPORT_CHILD_HPP
