// SPDX-License-Identifier: MIT
//
// Where the runner writes its trace and its report: standard error ("-"),
// a descriptor path (/dev/stdout, /dev/fd/N: appended to, never truncated),
// or a file, the same one for both when both name it.
#ifndef IPCM_SIM_RUNNER_OUTPUT_HPP
#define IPCM_SIM_RUNNER_OUTPUT_HPP

#include <cstdio>
#include <string>

namespace ipcmsim::runner
{

class Outputs
{
public:
	// Dies (status 125) when one cannot be opened. An empty trace path: no
	// trace; an empty report path: standard error.
	Outputs(const std::string &trace_path, const std::string &report_path);
	~Outputs();
	Outputs(const Outputs &) = delete;
	Outputs &operator=(const Outputs &) = delete;

	FILE *trace() const { return trace_; } // null: no trace
	FILE *report() const { return report_; }

private:
	FILE *trace_ = nullptr, *report_ = stderr;
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_OUTPUT_HPP
