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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "interpose/wire.hpp"
#include "runner/descendants.hpp"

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

// An ELF file's machine and class (0, 0 for anything else: a script, say).
struct Arch {
	unsigned machine = 0, elf_class = 0;
	bool operator==(const Arch &) const = default;
};

Arch arch_of(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	unsigned char h[20] = {};
	ssize_t n = read(fd, h, sizeof h);
	close(fd);
	if (n < 20 || std::memcmp(h, ELFMAG, SELFMAG) != 0)
		return {};
	return {unsigned(h[18] | h[19] << 8), h[EI_CLASS]};
}

// Whether an ELF file names a program interpreter (PT_INTERP): a statically
// linked program has none, so nothing can be preloaded into it. True for
// anything that does not read as ELF (a script's interpreter is a program
// of its own).
bool has_interpreter(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return true;
	unsigned char id[EI_NIDENT] = {};
	bool found = true;
	if (pread(fd, id, sizeof id, 0) == ssize_t(sizeof id) &&
	    std::memcmp(id, ELFMAG, SELFMAG) == 0 && id[EI_DATA] == ELFDATA2LSB) {
		// The program headers' place and size, read by class; both classes'
		// p_type is the first word of an entry.
		uint64_t phoff = 0;
		unsigned phentsize = 0, phnum = 0;
		if (id[EI_CLASS] == ELFCLASS64) {
			Elf64_Ehdr h;
			if (pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h)) {
				phoff = h.e_phoff;
				phentsize = h.e_phentsize;
				phnum = h.e_phnum;
			}
		} else if (id[EI_CLASS] == ELFCLASS32) {
			Elf32_Ehdr h;
			if (pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h)) {
				phoff = h.e_phoff;
				phentsize = h.e_phentsize;
				phnum = h.e_phnum;
			}
		}
		if (phnum > 0 && phentsize >= 4) {
			found = false;
			for (unsigned i = 0; i < phnum && !found; i++) {
				uint32_t type = 0;
				if (pread(fd, &type, sizeof type,
				          off_t(phoff + uint64_t(i) * phentsize)) !=
				    ssize_t(sizeof type))
					break;
				found = type == PT_INTERP;
			}
		}
	}
	close(fd);
	return found;
}

// The architectures whose programs the runner serves through an emulator:
// the Debian multiarch name (also the folder of their interposer), the
// emulator (none: they run natively) and its file system root, the build's
// toolchain file.
struct Foreign {
	Arch arch;
	const char *triplet, *what, *qemu, *toolchain, *debian;
};
constexpr Foreign foreign_table[] = {
    {{EM_ARM, ELFCLASS32}, "arm-linux-gnueabihf", "32-bit ARM", "qemu-arm", "armhf", "armhf"},
    {{EM_AARCH64, ELFCLASS64},
     "aarch64-linux-gnu",
     "64-bit ARM",
     "qemu-aarch64",
     "aarch64",
     "arm64"},
    // The PC itself, for a runner under emulation: its programs run natively.
    {{EM_X86_64, ELFCLASS64}, "x86_64-linux-gnu", "x86-64", nullptr, nullptr, "amd64"},
};

const Foreign *foreign_of(const Arch &a)
{
	for (const Foreign &f : foreign_table)
		if (f.arch == a)
			return &f;
	return nullptr;
}

// qemu-user for programs of f, with their libraries' root.
std::vector<std::string> emulator_of(const Foreign &f)
{
	return {f.qemu, "-L", std::string("/usr/") + f.triplet};
}

constexpr const char *preload_name = "libipcm_sim_preload.so";

// The emulator's command words given by --emulator or IPCM_SIM_EMULATOR.
std::vector<std::string> given_emulator(const Options &o)
{
	std::string emu =
	    !o.emulator.empty() ? o.emulator : (std::getenv("IPCM_SIM_EMULATOR") ?: "");
	std::vector<std::string> cmd;
	for (auto &w : split(emu, ' '))
		if (!w.empty())
			cmd.push_back(w);
	return cmd;
}

} // namespace

bool is_file(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace
{

// The interposer of the runner's own architecture.
std::string own_preload(const Options &o)
{
	if (!o.preload.empty())
		return o.preload;
	if (const char *e = std::getenv("IPCM_SIM_PRELOAD"))
		return e;
	const char *name = preload_name;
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

// The interposer for a program of architecture f (read from its ELF
// header): --preload, or one built for f in a folder named for it beside
// the runner (build tree), in the runner's private folder, or where that
// architecture's own package installs it, /usr/lib/<triplet>/ipcm (so
// that the interposers of several architectures install side by side).
// Dies naming every place it looked when there is none.
std::string foreign_preload(const Options &o, const std::string &program, const Foreign &f)
{
	if (!o.preload.empty()) {
		if (!(arch_of(o.preload) == f.arch))
			die("--preload=%s is not built for %s programs like %s", o.preload.c_str(),
			    f.what, program.c_str());
		return o.preload;
	}
	const std::string dir = self_dir(), t = f.triplet;
	std::vector<std::string> places = {dir + "/" + t + "/" + preload_name,
	                                   dir + "/../" IPCM_SIM_LIBDIR "/" + t + "/" +
	                                       preload_name,
	                                   dir + "/../lib/" + t + "/ipcm/" + preload_name,
	                                   dir + "/../lib/" + t + "/" + preload_name};
#ifdef IPCM_SIM_INSTALL_PREFIX
	places.push_back(IPCM_SIM_INSTALL_PREFIX "/lib/" + t + "/ipcm/" + preload_name);
#endif
	std::string looked;
	for (const std::string &c : places) {
		if (is_file(c) && arch_of(c) == f.arch)
			return c;
		looked += (looked.empty() ? "" : ", ") + c;
	}
	std::string how = f.toolchain ? std::string("build one with cmake -DCMAKE_TOOLCHAIN_FILE="
	                                            "cmake/") +
	                                    f.toolchain + ".cmake (target ipcm_sim_preload)"
	                              : std::string("build one natively on such a machine");
	die("%s is a %s program: it needs the interposer built for %s, found in none of %s "
	    "(the Debian package ipcm-sim-preload:%s installs it; or --preload=PATH); %s",
	    program.c_str(), f.what, f.triplet, looked.c_str(), f.debian, how.c_str());
}

} // namespace

Launch plan_launch(const Options &o)
{
	Launch l;
	l.path = find_program(o.program[0]);
	// The kernel serves the program's own calls: nothing goes in with it.
	if (o.kernel)
		return l;
	const Foreign *f = nullptr;
	if (!l.path.empty() && !has_interpreter(l.path))
		die("%s is statically linked: there is no dynamic loader to preload the "
		    "interposer into; run it against the driver's twin in the kernel with "
		    "ipcm_sim --kernel (docs/kernel.md)",
		    l.path.c_str());
	if (!l.path.empty()) {
		Arch a = arch_of(l.path);
		if (a.machine && !(a == arch_of("/proc/self/exe")))
			f = foreign_of(a);
	}
	if (!f) {
		l.preload = own_preload(o);
		l.emulator = given_emulator(o);
	} else {
		l.preload = foreign_preload(o, l.path, *f);
		l.emulator = given_emulator(o);
		if (l.emulator.empty() && f->qemu)
			l.emulator = emulator_of(*f);
		if (!l.emulator.empty() && find_program(l.emulator[0].c_str()).empty())
			die("%s is a %s program: it needs the emulator %s (Debian: qemu-user), "
			    "or --emulator=COMMAND",
			    l.path.c_str(), f->what, l.emulator[0].c_str());
	}
	if (!is_file(l.preload))
		die("the interposer library %s is missing (see --preload)", l.preload.c_str());
	return l;
}

[[noreturn]] void exec_program(const Options &o, const Launch &l, int ctl)
{
	const std::string &path = l.path, &preload = l.preload;
	if (path.empty()) {
		std::fprintf(stderr, "ipcm_sim: %s: command not found\n", o.program[0]);
		_exit(status_not_found);
	}
	// The connection sits high, out of the way of the numbers the
	// program's own opens take (the interposer keeps it from being closed
	// or replaced).
	int high = 1023;
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	    rl.rlim_cur <= 1024)
		high = int(rl.rlim_cur) - 1;
	if (high > ctl && dup2(ctl, high) == high) {
		close(ctl);
		ctl = high;
	}
	setenv(run_env, std::to_string(getppid()).c_str(), 1);
	if (o.kernel) {
		execv(path.c_str(), o.program.data());
		const int err = errno;
		std::fprintf(stderr, "ipcm_sim: %s: %s\n", path.c_str(), std::strerror(err));
		_exit(err == ENOENT ? status_not_found : status_cannot_run);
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
	if (!l.emulator.empty())
		run_emulated(l.emulator);

	const char *old = std::getenv("LD_PRELOAD");
	std::string old_text = old ? old : "";
	std::string pre = preload;
	if (!old_text.empty())
		pre += ":" + old_text;
	setenv("LD_PRELOAD", pre.c_str(), 1);
	execv(path.c_str(), o.program.data());
	int err = errno;
	// A program of the runner's own architecture that this machine cannot
	// run by itself: the runner runs under qemu-user too.
	if (const Foreign *f = foreign_of(arch_of(path));
	    f && f->qemu && (err == ENOEXEC || err == EINVAL)) {
		// The interposer goes to the emulated program, not to qemu.
		if (old)
			setenv("LD_PRELOAD", old_text.c_str(), 1);
		else
			unsetenv("LD_PRELOAD");
		run_emulated(emulator_of(*f));
	}
	std::fprintf(stderr, "ipcm_sim: %s: %s\n", path.c_str(), std::strerror(err));
	_exit(err == ENOENT ? status_not_found : status_cannot_run);
}

} // namespace ipcmsim::runner
