// SPDX-License-Identifier: MIT
//
// The library's diagnostic lines as the tests read them: capture of
// standard output, splitting into lines, and the one matcher of the line
// shape "<level>[function:line]message".
#ifndef IPCM_TESTS_SUPPORT_LOG_LINES_HPP
#define IPCM_TESTS_SUPPORT_LOG_LINES_HPP

#include <string>
#include <vector>

namespace ipcmtest
{

// Captures what the library prints on stdout between start() and stop().
class LogCapture
{
public:
	void start();
	std::string stop();
	~LogCapture() { stop(); }

private:
	bool active_ = false;
};

// What the library printed on stdout since testing::internal::CaptureStdout().
std::string captured();

std::vector<std::string> split_lines(const std::string &text);

// `text` with every regex metacharacter escaped.
std::string re_quote(const std::string &text);

// Regex of the head of a diagnostic line, "<level>[function:N]" with any
// line number N. level ("err", "info", ...) and func are regexes themselves.
std::string log_re(const std::string &level, const std::string &func);

// True when `line` reads "<level>[<func>:N]<msg>", msg as given.
bool line_matches(const std::string &line, const std::string &level, const std::string &func,
                  const std::string &msg);

// True for any diagnostic line of the library's four levels.
bool is_log_line(const std::string &line);

// Number of lines of `text` that match; `msg` is given without its "\n".
int count_lines(const std::string &text, const std::string &level, const std::string &func,
                const std::string &msg);

// Lines of `text` that begin with `prefix`, and their number.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix);
int count_prefix(const std::string &text, const std::string &prefix);

// True when one line of `text` is exactly `line`.
bool has_line(const std::string &text, const std::string &line);

// A pointer as "%p" prints it.
std::string ptr_text(const void *p);

} // namespace ipcmtest

#endif // IPCM_TESTS_SUPPORT_LOG_LINES_HPP
