// SPDX-License-Identifier: MIT
//
// The log buffer that follows a file.
#include "runner/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "runner/options.hpp"

namespace ipcmsim::runner
{

namespace
{

// Read no more of the file than this; the log buffer keeps less.
constexpr size_t max_text = 64 * 1024;

// The file's first bytes (the simulator keeps what fits its log buffer);
// false when it cannot be read.
bool read_text(const std::string &path, std::string *out)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	std::string buf(max_text, '\0');
	size_t have = 0;
	ssize_t n = 0;
	while (have < buf.size() && (n = read(fd, buf.data() + have, buf.size() - have)) > 0)
		have += size_t(n);
	close(fd);
	if (n < 0)
		return false;
	buf.resize(have);
	*out = std::move(buf);
	return true;
}

} // namespace

LogFileFollower::LogFileFollower(Simulator &sim, const std::string &path) : sim_(sim), path_(path)
{
	if (!read_text(path_, &text_))
		die("--log-file=%s: %s", path_.c_str(), std::strerror(errno));
	sim_.write_log(text_);
	thread_ = std::jthread([this](std::stop_token stop) {
		ipcm_sync::Lock l(mu_);
		for (;;) {
			const auto next =
			    std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
			while (!stop.stop_requested() && std::chrono::steady_clock::now() < next)
				cv_.wait_until(l, stop, next);
			if (stop.stop_requested())
				return;
			update();
		}
	});
}

LogFileFollower::~LogFileFollower() = default;

void LogFileFollower::update()
{
	std::string now;
	// A file that is being replaced keeps the text it had.
	if (read_text(path_, &now) && now != text_) {
		text_ = now;
		sim_.write_log(text_);
	}
}

} // namespace ipcmsim::runner
