// SPDX-License-Identifier: MIT
#include "ipcmcli/messages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ipcm_driver.h"

namespace ipcmcli
{

void error_line(const char *tool, const char *fmt, ...)
{
	std::fflush(stdout);
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "%s: ", tool);
	std::vfprintf(stderr, fmt, ap);
	// The newline is added here, so a message whose format ends in one leaves an empty line after
	// it.
	std::fputc('\n', stderr);
	va_end(ap);
}

void usage_lines(const char *tool, const char *synopsis, const char *help_command)
{
	std::fflush(stdout);
	std::fprintf(stderr, "Usage: %s %s\nTry '%s --help' for more information.\n", tool,
	             synopsis, help_command ? help_command : tool);
}

void version_line(const char *tool)
{
	std::printf("%s (ipcm) %s\n", tool, IPCM_CLI_VERSION);
}

bool is_driver_node(const char *node)
{
	// Compares the text of the path only: a symlink or another spelling of the same node does not
	// match.
	for (const char *n : {IPCM_DEV_MSG, IPCM_DEV_CORE, IPCM_DEV_SYS, IPCM_DEV_ANON})
		if (std::strcmp(node, n) == 0)
			return true;
	return false;
}

bool driver_missing(std::string *what)
{
	for (const char *node : {IPCM_DEV_CORE, IPCM_DEV_MSG, IPCM_DEV_SYS, IPCM_DEV_ANON}) {
		// Tries a real open and closes it at once; a failure such as EACCES does not count as a
		// missing driver, and the next node is tried.
		int fd = open(node, O_RDWR | O_CLOEXEC);
		if (fd >= 0) {
			close(fd);
			continue;
		}
		// Saved before any other call can overwrite errno.
		int err = errno;
		if (err == ENOENT || err == ENODEV || err == ENXIO) {
			*what = open_failure(node, err);
			return true;
		}
	}
	return false;
}

std::string open_failure(const char *node, int err)
{
	std::string s = std::string("cannot open ") + node + ": " + std::strerror(err);
	// Same three codes as in driver_missing(), so the text it returns carries the hint; EACCES
	// gets the errno text alone.
	if (is_driver_node(node) && (err == ENOENT || err == ENODEV || err == ENXIO))
		s += " (is the ipcm driver loaded?)";
	return s;
}

std::string repeated_option(std::string_view name)
{
	// `name` brings its own dashes: "--trace" gives "--trace: given more than once; ...".
	return std::string(name) + ": given more than once; it takes one value";
}

} // namespace ipcmcli
