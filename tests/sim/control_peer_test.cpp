// SPDX-License-Identifier: MIT
//
// Who the control socket admits, decided from a peer's credentials: the
// runner's user from outside the run only. Driven with real processes of
// this test standing for the runner and the program's processes, so that
// the refusal of another user is checked whatever user the suite runs as.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/control_peer.hpp"
#include "runner/descendants.hpp"

namespace
{

using ipcmsim::runner::peer_refusal;

// A child that waits until it is ended; with `env`, a shell started with
// that entry as its environment (what /proc shows is what exec was given),
// and with `grandchild`, one more level below it (its pid then given).
// Killed with its group at the end.
class Sleeper
{
public:
	explicit Sleeper(const char *env = nullptr, bool grandchild = false)
	{
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			setpgid(0, 0);
			pid_t shown = getpid();
			if (env) {
				(void)!write(p[1], &shown, sizeof shown);
				char *const argv[] = {
				    const_cast<char *>("sh"), const_cast<char *>("-c"),
				    const_cast<char *>("while :; do sleep 1000; done"), nullptr};
				char *const envp[] = {const_cast<char *>(env), nullptr};
				execve("/bin/sh", argv, envp);
				_exit(127);
			}
			if (grandchild && (shown = fork()) == 0) {
				for (;;)
					pause();
			}
			(void)!write(p[1], &shown, sizeof shown);
			for (;;)
				pause();
		}
		close(p[1]);
		if (read(p[0], &shown_, sizeof shown_) != ssize_t(sizeof shown_))
			shown_ = -1;
		// The end of the pipe comes with the exec, which closes it.
		char more;
		if (env && read(p[0], &more, 1) != 0)
			shown_ = -1;
		close(p[0]);
	}
	~Sleeper()
	{
		if (pid_ > 0) {
			kill(-pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	Sleeper(const Sleeper &) = delete;
	Sleeper &operator=(const Sleeper &) = delete;
	// The process standing for the peer.
	pid_t pid() const { return shown_; }

private:
	pid_t pid_ = -1, shown_ = -1;
};

ucred cred(pid_t pid, uid_t uid)
{
	ucred c{};
	c.pid = pid;
	c.uid = uid;
	c.gid = getgid();
	return c;
}

} // namespace

TEST(ControlPeer, WhoIsAdmitted)
{
	const uid_t me = geteuid();
	const pid_t runner = getpid(); // this process stands for the runner
	Sleeper child, grandchild(nullptr, true), other_runner;
	ASSERT_GT(child.pid(), 0);
	ASSERT_GT(grandchild.pid(), 0);
	ASSERT_GT(other_runner.pid(), 0);
	// A process outside this one's tree that carries the mark of the run.
	const std::string mark =
	    std::string(ipcmsim::runner::run_env) + "=" + std::to_string(other_runner.pid());
	Sleeper marked(mark.c_str());
	ASSERT_GT(marked.pid(), 0);

	struct Case {
		const char *what;
		ucred peer;
		pid_t runner;
		bool by_program;
		const char *refusal; // "" for admitted
	} cases[] = {
	    {"outside the run", cred(getppid(), me), runner, false, ""},
	    {"the runner itself", cred(runner, me), runner, false, ""},
	    {"another user", cred(getppid(), me + 1), runner, false, "not the owner of this run"},
	    {"another user, programs admitted", cred(child.pid(), me + 1), runner, true,
	     "not the owner of this run"},
	    {"the program", cred(child.pid(), me), runner, false,
	     "a process of the program under test"},
	    {"a descendant of the program", cred(grandchild.pid(), me), runner, false,
	     "a process of the program under test"},
	    {"one that left the tree, by its mark", cred(marked.pid(), me), other_runner.pid(),
	     false, "a process of the program under test"},
	    {"the program, programs admitted", cred(child.pid(), me), runner, true, ""},
	    {"no pid in this namespace", cred(0, me), runner, false,
	     "a peer with no process in the runner's namespace"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(peer_refusal(c.peer, c.runner, me, c.by_program), c.refusal) << c.what;
}
