// SPDX-License-Identifier: MIT
//
// Starting the program: finding it and the interposer, and the emulator for
// an ARM program this machine cannot run by itself.
#include "runner/launch.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interpose/wire.hpp"

namespace ipcmsim::runner
{

namespace
{

std::string self_dir()
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n <= 0)
		return ".";
	buf[n] = 0;
	std::string s = buf;
	size_t p = s.rfind('/');
	return p == std::string::npos ? "." : s.substr(0, p);
}

// The program's path as execv needs it, or "" when not found.
std::string find_program(const char *prog)
{
	if (std::strchr(prog, '/'))
		return prog;
	const char *path = std::getenv("PATH");
	std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
	for (auto &dir : split(p, ':')) {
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
	unsigned char h[20] = {};
	ssize_t n = read(fd, h, sizeof h);
	close(fd);
	if (n < 20 || std::memcmp(h, ELFMAG, SELFMAG) != 0)
		return {};
	unsigned machine = h[18] | h[19] << 8;
	if (machine == EM_ARM)
		return {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf"};
	if (machine == EM_AARCH64)
		return {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};
	return {};
}

} // namespace

bool is_file(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_preload(const Options &o)
{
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
	return dir + "/" + name;
}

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
	if (asan.find("verify_asan_link_order") == std::string::npos)
		setenv(
		    "ASAN_OPTIONS",
		    (asan.empty() ? asan : asan + ":").append("verify_asan_link_order=0").c_str(),
		    1);

	std::string emu =
	    !o.emulator.empty() ? o.emulator : (std::getenv("IPCM_SIM_EMULATOR") ?: "");
	auto run_emulated = [&](std::vector<std::string> cmd) {
		std::vector<std::string> args = cmd;
		args.push_back("-E");
		args.push_back("LD_PRELOAD=" + preload);
		args.push_back(path);
		for (size_t k = 1; o.program[k]; k++)
			args.push_back(o.program[k]);
		std::vector<char *> av;
		for (auto &s : args)
			av.push_back(const_cast<char *>(s.c_str()));
		av.push_back(nullptr);
		std::string e = find_program(av[0]);
		execv(e.empty() ? av[0] : e.c_str(), av.data());
		std::fprintf(stderr, "ipcm_sim: %s: %s\n", av[0], std::strerror(errno));
		_exit(errno == ENOENT ? status_not_found : status_cannot_run);
	};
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
	if (!old_text.empty())
		pre += ":" + old_text;
	setenv("LD_PRELOAD", pre.c_str(), 1);
	execv(path.c_str(), o.program.data());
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

} // namespace ipcmsim::runner
