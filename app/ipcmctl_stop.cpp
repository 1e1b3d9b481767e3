// SPDX-License-Identifier: MIT
//
// The stop pipe and the handlers of SIGINT and SIGTERM.
#include "ipcmctl_stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ipcmctl
{

namespace
{

int pipe_fds[2] = {-1, -1};

void on_signal(int)
{
	int saved = errno;
	request_stop();
	errno = saved;
}

} // namespace

int stop_fd()
{
	if (pipe_fds[0] >= 0)
		return pipe_fds[0];
	if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
		return -1;
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	return pipe_fds[0];
}

void request_stop()
{
	if (pipe_fds[1] >= 0) {
		char c = 1;
		// A full pipe is readable already.
		ssize_t n = write(pipe_fds[1], &c, 1);
		(void)n;
	}
}

} // namespace ipcmctl
