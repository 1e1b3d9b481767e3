// SPDX-License-Identifier: MIT
//
// ipcm_sim: runs an unmodified program against the simulated driver and
// companion core.
//
//   ipcm_sim [options] -- PROGRAM [ARGS...]
//
// The simulator lives in this process; the program gets the preloaded
// interposer, which forwards its device calls over a control socket. The
// simulator's own output goes to standard error or to the named files,
// never to the program's standard output.
//
// Here: running the program with the interposer and serving it; the
// options are in runner_options.cpp, the report in runner_report.cpp and
// the exercises played in runner_play.cpp.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine.hpp"
#include "protocol.hpp"
#include "runner_log_file.hpp"
#include "runner_options.hpp"
#include "runner_play.hpp"
#include "runner_report.hpp"
#include "server.hpp"

using namespace ipcmsim;
using namespace ipcmsim::runner;

namespace
{

std::string self_dir()
{
	char buf[PATH_MAX];
	// One byte of buf is held back because readlink does not terminate the string; buf[n] below
	// needs the room.
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n <= 0)
		return ".";
	buf[n] = 0;
	std::string s = buf;
	size_t p = s.rfind('/');
	return p == std::string::npos ? "." : s.substr(0, p);
}

bool is_file(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_preload(const Options &o)
{
	// The option wins over the environment, and both are returned without a look at the disk; main
	// checks the result with is_file. The directories after that are tried in order, and the first
	// regular file wins.
	if (!o.preload.empty())
		return o.preload;
	if (const char *e = std::getenv("IPCM_SIM_PRELOAD"))
		return e;
	const char *name = "libipcm_sim_preload.so";
	std::string dir = self_dir();
	for (std::string c :
	     {dir + "/" + name, dir + "/../" IPCM_SIM_LIBDIR "/" + name, dir + "/../lib/" + name})
		if (is_file(c))
			return c;
#ifdef IPCM_SIM_PRELOAD_INSTALLED
	if (is_file(IPCM_SIM_PRELOAD_INSTALLED))
		return IPCM_SIM_PRELOAD_INSTALLED;
#endif
	// Nothing was found, but a path is still returned so that main's error message can name one.
	return dir + "/" + name;
}

// The program's path as execv needs it, or "" when not found.
std::string find_program(const char *prog)
{
	// A name with a slash is not searched for, nor checked here; execv reports a bad one.
	if (std::strchr(prog, '/'))
		return prog;
	const char *path = std::getenv("PATH");
	std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
	for (auto &dir : split(p, ':')) {
		// An empty PATH entry means the current directory. With dir "/usr/bin" and prog "ls" the
		// candidate is "/usr/bin/ls"; is_file is needed too, since a directory also passes X_OK.
		std::string c = (dir.empty() ? "." : dir) + "/" + prog;
		if (access(c.c_str(), X_OK) == 0 && is_file(c))
			return c;
	}
	return "";
}

// qemu-user for an ARM program this machine cannot run by itself.
std::vector<std::string> emulator_for(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	// Twenty bytes reach just past the ELF machine field, which sits at offset 18 in 32-bit and
	// 64-bit headers alike.
	unsigned char h[20] = {};
	ssize_t n = read(fd, h, sizeof h);
	close(fd);
	if (n < 20 || std::memcmp(h, ELFMAG, SELFMAG) != 0)
		return {};
	// Low byte first: bytes 0x28, 0x00 give 40, which is EM_ARM.
	unsigned machine = h[18] | h[19] << 8;
	if (machine == EM_ARM)
		return {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf"};
	if (machine == EM_AARCH64)
		return {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};
	return {};
}

// Runs in the forked child and never returns: each path ends in a successful execv or in _exit,
// which skips the exit handlers and stdio buffers inherited from the simulator.
[[noreturn]] void exec_program(const Options &o, const std::string &preload, int ctl)
{
	std::string path = find_program(o.program[0]);
	if (path.empty()) {
		std::fprintf(stderr, "ipcm_sim: %s: command not found\n", o.program[0]);
		_exit(status_not_found);
	}
	std::string fd_text = std::to_string(ctl);
	setenv(wire::env_fd, fd_text.c_str(), 1);
	// A program built with AddressSanitizer would refuse a library
	// preloaded before its runtime.
	std::string asan = std::getenv("ASAN_OPTIONS") ?: "";
	// Options already set are kept: "detect_leaks=0" becomes
	// "detect_leaks=0:verify_asan_link_order=0". A setting of this option by the user is left
	// alone.
	if (asan.find("verify_asan_link_order") == std::string::npos)
		setenv(
		    "ASAN_OPTIONS",
		    (asan.empty() ? asan : asan + ":").append("verify_asan_link_order=0").c_str(),
		    1);

	std::string emu =
	    !o.emulator.empty() ? o.emulator : (std::getenv("IPCM_SIM_EMULATOR") ?: "");
	// Builds the emulator's command line. With -E the preload is set for the emulated program
	// only, so the emulator itself does not load a library built for another machine. The
	// program's arguments start at index 1, as path stands in for its name.
	auto run_emulated = [&](std::vector<std::string> cmd) {
		std::vector<std::string> args = cmd;
		args.push_back("-E");
		args.push_back("LD_PRELOAD=" + preload);
		args.push_back(path);
		for (size_t k = 1; o.program[k]; k++)
			args.push_back(o.program[k]);
		std::vector<char *> av;
		// The pointers refer to the strings in args, so args must not change from here until
		// execv.
		for (auto &s : args)
			av.push_back(const_cast<char *>(s.c_str()));
		av.push_back(nullptr);
		std::string e = find_program(av[0]);
		execv(e.empty() ? av[0] : e.c_str(), av.data());
		std::fprintf(stderr, "ipcm_sim: %s: %s\n", av[0], std::strerror(errno));
		_exit(errno == ENOENT ? status_not_found : status_cannot_run);
	};
	// An emulator named by option or environment is used at once, without trying to run the
	// program directly first.
	if (!emu.empty()) {
		auto words = split(emu, ' ');
		std::vector<std::string> cmd;
		for (auto &w : words)
			if (!w.empty())
				cmd.push_back(w);
		run_emulated(cmd);
	}

	const char *old = std::getenv("LD_PRELOAD");
	std::string old_text = old ? old : "";
	std::string pre = preload;
	// The interposer goes first so that its symbols are found before those of other preloaded
	// libraries.
	if (!old_text.empty())
		pre += ":" + old_text;
	setenv("LD_PRELOAD", pre.c_str(), 1);
	execv(path.c_str(), o.program.data());
	// Saved at once, because emulator_for makes calls that may change errno.
	int err = errno;
	if (err == ENOEXEC || err == EINVAL) {
		auto cmd = emulator_for(path);
		if (!cmd.empty()) {
			// The interposer goes to the emulated program, not to qemu.
			if (old)
				setenv("LD_PRELOAD", old_text.c_str(), 1);
			else
				unsetenv("LD_PRELOAD");
			run_emulated(cmd);
		}
	}
	std::fprintf(stderr, "ipcm_sim: %s: %s\n", path.c_str(), std::strerror(err));
	_exit(err == ENOENT ? status_not_found : status_cannot_run);
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	std::string preload = find_preload(o);
	if (!is_file(preload))
		die("the interposer library %s is missing (see --preload)", preload.c_str());

	FILE *trace = nullptr;
	if (!o.trace.empty()) {
		trace = o.trace == "-" ? stderr : std::fopen(o.trace.c_str(), "w");
		if (!trace)
			die("--trace=%s: %s", o.trace.c_str(), std::strerror(errno));
	}
	FILE *report = stderr;
	if (!o.report.empty()) {
		report = std::fopen(o.report.c_str(), "w");
		if (!report)
			die("--report=%s: %s", o.report.c_str(), std::strerror(errno));
	}

	// Faults, log text and first sends are set up before the fork, so they are in place before the
	// program's first device call.
	Engine engine(o.cfg);
	for (Node n : o.fail_open)
		engine.fail_open(n, ENOENT);
	for (auto &[code, count] : o.fail_request)
		engine.fail_request(code, count);
	for (auto &[n, rc] : o.fail_write)
		engine.fail_write(n, rc.first, rc.second);
	for (auto &[n, ec] : o.fail_wait)
		engine.fail_wait(n, ec.first, ec.second);
	for (auto &[n, e] : o.fail_read)
		engine.fail_next_read(n, e);
	if (o.no_buffers)
		engine.exhaust_pool(true);
	if (o.log_text_set)
		engine.write_log(o.log_text);
	std::unique_ptr<LogFileFollower> log_file;
	if (!o.log_file.empty())
		log_file = std::make_unique<LogFileFollower>(engine, o.log_file);
	engine.set_console_sink([](const std::string &line) {
		std::fprintf(stderr, "[rtos console] %s\n", line.c_str());
		std::fflush(stderr);
	});
	if (trace)
		engine.set_trace_sink([trace](const Descriptor &d) {
			std::fprintf(trace, "%s\n", describe(d, true).c_str());
			std::fflush(trace);
		});
	std::unique_ptr<RecvLoopPlayer> player = start_play(engine, o);
	for (auto &s : o.sends) {
		if (s.param) {
			engine.send_param(s.node, s.port, s.msg_id, s.value);
		} else if (engine.send_buffer(s.node, s.port, s.msg_id, s.payload.data(),
		                              uint32_t(s.payload.size())) < 0) {
			die("--send: the pool has no buffer for a %zu-byte payload",
			    s.payload.size());
		}
	}

	int sv[2];
	// Close-on-exec covers both ends; the child lifts it from its own end only, so the simulator's
	// end cannot leak into the program.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		die("socketpair: %s", std::strerror(errno));
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		die("fork: %s", std::strerror(errno));
	if (pid == 0) {
		close(sv[0]);
		fcntl(sv[1], F_SETFD, 0); // inherited by the program
		exec_program(o, preload, sv[1]);
	}
	// While this copy stayed open, sv[0] would see no hang-up after the program's last copy is
	// closed.
	close(sv[1]);
	// The terminal's signals reach the program; the report still follows.
	signal(SIGINT, SIG_IGN);
	// Set only after the fork: an ignored signal stays ignored across exec, and the program would
	// then not react to Ctrl-C.
	signal(SIGQUIT, SIG_IGN);
	std::thread server([&] { serve(engine, sv[0]); });
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// The accounts are read below only once serving has ended.
	server.join();

	int code;
	if (WIFEXITED(status)) {
		code = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		// The shell's convention: a program killed by SIGSEGV, signal 11, gives 139.
		code = 128 + WTERMSIG(status);
		std::fprintf(report, "ipcm_sim: %s killed by signal %d (%s)\n", o.program[0],
		             WTERMSIG(status), strsignal(WTERMSIG(status)));
	} else {
		code = status_failed;
	}

	std::vector<std::string> violations = engine.exit_violations();
	if (player)
		player->report(report, violations);
	write_report(report, engine, violations, o.quiet);
	std::fflush(report);
	if (trace && trace != stderr)
		std::fclose(trace);
	// In strict mode a violation replaces the program's own exit code, whether that was success or
	// failure.
	if (o.strict && !violations.empty())
		return status_failed;
	return code;
}
