// SPDX-License-Identifier: MIT
//
// The log buffer that follows a file.
#include "runner_log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine_util.hpp"
#include "runner_options.hpp"

namespace ipcmsim::runner
{

namespace
{

// The file's first bytes, as many as the log buffer holds; false when it
// cannot be read.
bool read_text(const std::string &path, std::string *out)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[log_buffer_size];
	size_t have = 0;
	ssize_t n = 0;
	while (have < sizeof buf && (n = read(fd, buf + have, sizeof buf - have)) > 0)
		have += size_t(n);
	close(fd);
	if (n < 0)
		return false;
	out->assign(buf, have);
	return true;
}

} // namespace

LogFileFollower::LogFileFollower(Engine &engine, const std::string &path)
    : engine_(engine), path_(path)
{
	if (!read_text(path_, &text_))
		die("--log-file=%s: %s", path_.c_str(), std::strerror(errno));
	engine_.write_log(text_);
	thread_ = std::thread([this] {
		std::unique_lock<std::mutex> l(mu_);
		while (
		    !cv_.wait_for(l, std::chrono::milliseconds(20), [this] { return stopping_; }))
			update();
	});
}

LogFileFollower::~LogFileFollower()
{
	{
		std::lock_guard<std::mutex> l(mu_);
		stopping_ = true;
	}
	cv_.notify_all();
	thread_.join();
}

void LogFileFollower::update()
{
	std::string now;
	// A file that is being replaced keeps the text it had.
	if (read_text(path_, &now) && now != text_) {
		text_ = now;
		engine_.write_log(text_);
	}
}

} // namespace ipcmsim::runner
