// SPDX-License-Identifier: MIT
//
// Running ipcmctl as a user does, under the ipcm_sim runner or on its own
// (no driver), and reading what it prints: its lines, its JSON objects and
// its usage errors.
//
// The including target defines IPCM_E2E_CTL (the tool's path).
#ifndef IPCM_TESTS_APP_IPCMCTL_CTL_UTIL_HPP
#define IPCM_TESTS_APP_IPCMCTL_CTL_UTIL_HPP

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "child.hpp"
#include "log_lines.hpp"
#include "runner_output.hpp"

namespace ctltest
{

using ipcmtest::split_lines;

const std::string ctl_path = IPCM_E2E_CTL;

// ipcm_sim --strict [options] -- ipcmctl ARGS, with the runner's trace.
inline ipcmtest::Result ctl(std::vector<std::string> sim_options,
                            const std::vector<std::string> &args)
{
	sim_options.insert(sim_options.begin(), "--strict");
	return ipcmtest::run_sim(sim_options, ctl_path, args);
}

// The command line of ipcmctl ARGS without the runner: no driver at all.
inline std::vector<std::string> alone_argv(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = ipcmtest::emulator();
	argv.push_back(ctl_path);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

inline ipcmtest::Result ctl_alone(const std::vector<std::string> &args)
{
	return ipcmtest::run(alone_argv(args));
}

// The runner's own lines on standard error: its report and nothing else.
inline void expect_clean_report(const ipcmtest::Result &r, unsigned long taken)
{
	ipcmtest::Report rep = ipcmtest::parse_report(r.err);
	ASSERT_TRUE(rep.accounts) << r.err;
	EXPECT_EQ(rep.taken, taken) << r.err;
	EXPECT_EQ(rep.returned, taken) << r.err;
	EXPECT_EQ(rep.held, 0u) << r.err;
	EXPECT_TRUE(rep.clean) << r.err;
}

// A refused command line: status 2, the reason and the usage line on
// standard error, nothing on standard output.
inline void expect_usage_error(const ipcmtest::Result &r, const std::string &command,
                               const std::string &reason)
{
	EXPECT_EQ(r.status, 2) << r.out << r.err;
	EXPECT_EQ(r.out, "");
	std::vector<std::string> lines = split_lines(r.err);
	ASSERT_EQ(lines.size(), 3u) << r.err;
	std::string head = command.empty() ? "ipcmctl: " : "ipcmctl " + command + ": ";
	EXPECT_EQ(lines[0].substr(0, head.size()), head) << r.err;
	EXPECT_NE(lines[0].find(reason), std::string::npos) << r.err;
	std::string usage = "Usage: ipcmctl " + command + (command.empty() ? "[" : " ");
	EXPECT_EQ(lines[1].substr(0, usage.size()), usage) << r.err;
	EXPECT_EQ(lines[2].substr(0, 11), "Try 'ipcmct") << r.err;
}

// ---------------------------------------------------------------------------
// JSON lines: each line one flat object of strings, numbers and booleans.

using JsonObject = std::map<std::string, std::string>; // strings decoded

// False when `line` is not one such object (so that a test fails on it).
inline bool parse_json(const std::string &line, JsonObject *out)
{
	size_t i = 0;
	auto ws = [&] {
		while (i < line.size() && line[i] == ' ')
			i++;
	};
	auto string = [&](std::string *s) {
		if (i >= line.size() || line[i] != '"')
			return false;
		for (i++; i < line.size() && line[i] != '"'; i++) {
			char c = line[i];
			if (static_cast<unsigned char>(c) < 0x20)
				return false;
			if (c != '\\') {
				*s += c;
				continue;
			}
			if (++i >= line.size())
				return false;
			const std::string simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
			size_t k = simple.find(line[i]);
			if (k != std::string::npos) {
				*s += meant[k];
			} else if (line[i] == 'u' && i + 4 < line.size()) {
				unsigned long v =
				    std::strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16);
				if (v > 0xff)
					return false; // not produced by the tool
				*s += static_cast<char>(v);
				i += 4;
			} else {
				return false;
			}
		}
		return i++ < line.size();
	};
	ws();
	if (i >= line.size() || line[i++] != '{')
		return false;
	ws();
	if (i < line.size() && line[i] == '}')
		return ++i == line.size();
	for (;;) {
		std::string key, value;
		ws();
		if (!string(&key) || out->count(key))
			return false;
		ws();
		if (i >= line.size() || line[i++] != ':')
			return false;
		ws();
		if (i < line.size() && line[i] == '"') {
			if (!string(&value))
				return false;
		} else {
			size_t b = i;
			while (i < line.size() && line[i] != ',' && line[i] != '}' &&
			       line[i] != ' ')
				i++;
			value = line.substr(b, i - b);
			bool number = !value.empty() &&
			              value.find_first_not_of("0123456789") == std::string::npos;
			if (!number && value != "true" && value != "false")
				return false;
		}
		(*out)[key] = value;
		ws();
		if (i < line.size() && line[i] == ',') {
			i++;
			continue;
		}
		return i < line.size() && line[i] == '}' && ++i == line.size();
	}
}

// Every line of `text` as an object; a line that is not one fails the test.
inline std::vector<JsonObject> json_lines(const std::string &text)
{
	std::vector<JsonObject> v;
	for (const std::string &line : split_lines(text)) {
		JsonObject o;
		if (parse_json(line, &o))
			v.push_back(o);
		else
			ADD_FAILURE() << "not a JSON object line: " << line;
	}
	return v;
}

// ---------------------------------------------------------------------------
// A run that the test interrupts as a user does with Ctrl-C (SIGINT to the
// whole process group: the runner ignores it, the tool gets it) goes through
// ipcmtest::run_interactive() on the command line below.

// The runner's command line for an interactive run of ipcmctl ARGS.
inline std::vector<std::string> sim_argv(const std::vector<std::string> &sim_options,
                                         const std::vector<std::string> &args)
{
	std::vector<std::string> argv = ipcmtest::emulator();
	argv.push_back(ipcmtest::runner_path());
	argv.push_back("--strict");
	argv.insert(argv.end(), sim_options.begin(), sim_options.end());
	argv.push_back("--");
	argv.push_back(ctl_path);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

} // namespace ctltest

#endif // IPCM_TESTS_APP_IPCMCTL_CTL_UTIL_HPP
