// SPDX-License-Identifier: MIT
//
// What the capture tests share: runs that write a capture, ipcmctl on a
// capture file, and the file's bytes.
#ifndef IPCM_TESTS_CAPTURE_CAPTURE_UTIL_HPP
#define IPCM_TESTS_CAPTURE_CAPTURE_UTIL_HPP

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ctl_util.hpp"

namespace captest
{

const std::string send_path = IPCM_E2E_SEND;
const std::string exercise_path = IPCM_E2E_EXERCISE;

inline std::string bytes_of(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

// A program run under the runner, its trace written as `format` to `path`.
inline ipcmtest::Result traced(const std::string &path, const std::string &format,
                               std::vector<std::string> sim_options, const std::string &program,
                               const std::vector<std::string> &args)
{
	sim_options.push_back("--trace=" + path);
	sim_options.push_back("--trace-format=" + format);
	return ipcmtest::run_sim(sim_options, program, args, false);
}

// anon-all under the simulator, every message echoed and the console on.
const std::vector<std::string> anon_all_sim = {"--play=anon-exercises"};
const std::vector<std::string> anon_all_args = {"--log-level", "0", "--require-echo", "anon-all"};

// The message lines of a JSON capture (the header left out).
inline std::vector<ctltest::JsonObject> messages(const std::string &jsonl)
{
	std::vector<ctltest::JsonObject> v = ctltest::json_lines(jsonl);
	if (!v.empty())
		v.erase(v.begin());
	return v;
}

} // namespace captest

#endif // IPCM_TESTS_CAPTURE_CAPTURE_UTIL_HPP
