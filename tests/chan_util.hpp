// SPDX-License-Identifier: MIT
//
// Small helpers shared by the channel tests: log capture and line matching,
// and waiting for something the receive thread or the companion core does.
#ifndef IPCM_TESTS_CHAN_UTIL_HPP
#define IPCM_TESTS_CHAN_UTIL_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace chantest
{

// Captures what the library prints on stdout between start() and stop().
class LogCapture
{
public:
	void start()
	{
		std::fflush(stdout);
		testing::internal::CaptureStdout();
		active_ = true;
	}
	std::string stop()
	{
		if (!active_)
			return {};
		active_ = false;
		std::fflush(stdout);
		return testing::internal::GetCapturedStdout();
	}
	~LogCapture() { stop(); }

private:
	bool active_ = false;
};

// What the library printed on stdout since testing::internal::CaptureStdout().
inline std::string captured()
{
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

inline std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			out.push_back(text.substr(start));
			break;
		}
		out.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return out;
}

// True when `line` reads "<prefix>[<func>:<digits>]<msg>".
inline bool line_matches(const std::string &line, const std::string &prefix,
                         const std::string &func, const std::string &msg)
{
	std::string head = prefix + "[" + func + ":";
	if (line.compare(0, head.size(), head) != 0)
		return false;
	size_t i = head.size();
	size_t digits = i;
	while (i < line.size() && line[i] >= '0' && line[i] <= '9')
		++i;
	if (i == digits || i >= line.size() || line[i] != ']')
		return false;
	return line.substr(i + 1) == msg;
}

// Number of lines of `text` that match; `msg` is given without its "\n".
inline int count_lines(const std::string &text, const std::string &prefix, const std::string &func,
                       const std::string &msg)
{
	int n = 0;
	for (const std::string &l : split_lines(text))
		n += line_matches(l, prefix, func, msg);
	return n;
}

inline int count_prefix(const std::string &text, const std::string &prefix)
{
	int n = 0;
	for (const std::string &l : split_lines(text))
		n += l.compare(0, prefix.size(), prefix) == 0;
	return n;
}

inline std::string ptr_text(const void *p)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

// Polls `pred` until it holds or `timeout` has passed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
	auto end = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= end)
			return pred();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

} // namespace chantest

#endif // IPCM_TESTS_CHAN_UTIL_HPP
