// SPDX-License-Identifier: MIT
#include "log_lines.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>

namespace ipcmtest
{

// Captures standard output through GoogleTest and takes text apart line by line to find diagnostic
// lines. A LogCapture pairs start() with stop(), and start() flushes stdout first so that text
// buffered earlier stays out of the capture. The counting and searching functions work on the
// result of split_lines(), while Matcher applies a regex to the head of a line and compares the
// message literally.
void LogCapture::start()
{
	std::fflush(stdout);
	testing::internal::CaptureStdout();
	active_ = true;
}

std::string LogCapture::stop()
{
	// Makes a second stop() harmless, such as the destructor's after an explicit one.
	if (!active_)
		return {};
	active_ = false;
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

std::string captured()
{
	// Text still in the stdio buffer would otherwise be missing from the capture, which the next
	// call ends.
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> out;
	size_t start = 0;
	// A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives "a", "",
	// "b".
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

std::string re_quote(const std::string &text)
{
	std::string quoted;
	for (char c : text) {
		if (std::strchr("\\^$.|?*+()[]{}", c))
			quoted += '\\';
		quoted += c;
	}
	return quoted;
}

std::string log_re(const std::string &level, const std::string &func)
{
	return "<" + level + ">\\[" + func + ":\\d+\\]";
}

namespace
{

// The head as a regex, and the message compared as it stands.
struct Matcher {
	std::regex head;
	std::string msg;

	Matcher(const std::string &level, const std::string &func, std::string m)
	    : head(log_re(re_quote(level), re_quote(func))), msg(std::move(m))
	{
	}
	bool operator()(const std::string &line) const
	{
		// match_continuous ties the head to the start of the line. In "<err>[open:42]failed" the
		// head is 14 characters long, and everything from offset 14 must equal msg.
		std::smatch m;
		return std::regex_search(line, m, head, std::regex_constants::match_continuous) &&
		       line.compare(size_t(m.length(0)), std::string::npos, msg) == 0;
	}
};

} // namespace

bool line_matches(const std::string &line, const std::string &level, const std::string &func,
                  const std::string &msg)
{
	return Matcher(level, func, msg)(line);
}

bool is_log_line(const std::string &line)
{
	// Built once, since compiling a regex for each line is costly.
	static const std::regex any(log_re("(err|warning|info|debug)", "[^:\\]]+"));
	return std::regex_search(line, any, std::regex_constants::match_continuous);
}

int count_lines(const std::string &text, const std::string &level, const std::string &func,
                const std::string &msg)
{
	const Matcher match(level, func, msg);
	int n = 0;
	for (const std::string &l : split_lines(text))
		n += match(l);
	return n;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
	std::vector<std::string> v;
	for (const std::string &l : split_lines(text))
		if (l.compare(0, prefix.size(), prefix) == 0)
			v.push_back(l);
	return v;
}

int count_prefix(const std::string &text, const std::string &prefix)
{
	return int(lines_with(text, prefix).size());
}

bool has_line(const std::string &text, const std::string &line)
{
	for (const std::string &l : split_lines(text))
		if (l == line)
			return true;
	return false;
}

std::string ptr_text(const void *p)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

} // namespace ipcmtest
