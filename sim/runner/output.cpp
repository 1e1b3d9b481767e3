// SPDX-License-Identifier: MIT
#include "runner/output.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

namespace
{

// A path that names an open descriptor or a device rather than a file of
// its own: written at its end, never truncated or created.
bool descriptor_path(const std::string &p)
{
	struct stat st;
	if (p.rfind("/dev/", 0) == 0 || p.rfind("/proc/self/fd/", 0) == 0)
		return true;
	return stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

FILE *open_output(const char *option, const std::string &p)
{
	if (p == "-")
		return stderr;
	int flags = O_WRONLY | O_CLOEXEC | (descriptor_path(p) ? O_APPEND : O_CREAT | O_TRUNC);
	// Never writable by others, whatever the umask (0644 less it); a file
	// that exists keeps its mode.
	int fd = open(p.c_str(), flags, 0644);
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
	if (!f)
		die("%s=%s: %s", option, p.c_str(), std::strerror(errno));
	return f;
}

// True when path names the file open as f.
bool same_file(FILE *f, const std::string &path)
{
	struct stat a, b;
	return f != stderr && fstat(fileno(f), &a) == 0 && stat(path.c_str(), &b) == 0 &&
	       S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

Outputs::Outputs(const std::string &trace_path, const std::string &report_path)
{
	if (!trace_path.empty())
		trace_ = open_output("--trace", trace_path);
	if (report_path.empty())
		return;
	if (trace_ && (report_path == trace_path || same_file(trace_, report_path)))
		report_ = trace_; // both kept, in the order written
	else
		report_ = open_output("--report", report_path);
}

Outputs::~Outputs()
{
	if (trace_ && trace_ != stderr)
		std::fclose(trace_);
	if (report_ != stderr && report_ != trace_)
		std::fclose(report_);
}

} // namespace ipcmsim::runner
