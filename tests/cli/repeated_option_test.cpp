// SPDX-License-Identifier: MIT
//
// An option of one value given twice is refused by every tool, in the
// tools' one error form and with its usage status, before anything runs;
// an option that adds to a run (a repeatable one, a flag) is taken again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "child.hpp"

namespace
{

// A word "@1" or "@2" of a case stands for a file of the run's scratch
// folder, which a refused run must not have created.
struct Case {
	const char *name;
	const char *tool; // "sim", "ctl" or "exercise"
	std::vector<std::string> args;
	// The runner's refusals end in 125, those of ipcmctl and ipcm_exercise in 2; a run that is
	// taken ends in 0.
	int status;
	std::string first_err_line; // the refusal; "" for a run that is taken
};

// The refusal of `option` given twice to `tool`, as every tool words it.
std::string twice(const std::string &tool, const std::string &option)
{
	// `tool` is the name the program prints, not the key in Case::tool, and for ipcmctl it
	// includes the command: twice("ipcmctl send", "--channel") gives "ipcmctl send: --channel:
	// given more than once; it takes one value".
	return tool + ": " + option + ": given more than once; it takes one value";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failing case is shown as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

std::string tool_path(const std::string &tool)
{
	if (tool == "sim")
		return IPCM_E2E_SIM;
	if (tool == "ctl")
		return IPCM_E2E_CTL;
	// Anything other than "sim" or "ctl" ends up here, so a misspelt key in the table runs
	// ipcm_exercise instead of failing.
	return IPCM_E2E_EXERCISE;
}

bool exists(const std::string &path)
{
	// Any failure of stat counts as absent, not just a missing file.
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

class RepeatedOption : public testing::TestWithParam<Case>
{
};

TEST_P(RepeatedOption, RefusedWhenItTakesOneValue)
{
	const Case &c = GetParam();
	ipcmtest::Scratch scratch;
	ASSERT_TRUE(scratch.ok());
	const std::string files[] = {scratch.file("one"), scratch.file("two")};
	std::vector<std::string> args;
	for (const std::string &a : c.args) {
		std::string w = a;
		// Swaps "@" and its digit for a path: in "--trace=@2" the "@" is at 8, the digit gives '2'
		// - '1' = 1, and files[1] goes in. Only 1 and 2 are valid digits. The search restarts at
		// the front of the word after each swap, so it relies on paths that contain no "@".
		for (size_t at; (at = w.find('@')) != std::string::npos;)
			w.replace(at, 2, files[w[at + 1] - '1']);
		args.push_back(w);
	}
	ipcmtest::Result r = ipcmtest::run_program(tool_path(c.tool), args);
	EXPECT_EQ(r.status, c.status) << r.err;
	// With no newline in the text find() returns npos, and substr then takes all of it.
	const std::string first = r.err.substr(0, r.err.find('\n'));
	if (!c.first_err_line.empty()) {
		EXPECT_EQ(first, c.first_err_line) << r.err;
		EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
		// Checked for both names even when the case uses one or none, as a file that was never
		// named must be absent too.
		for (const std::string &f : files)
			EXPECT_FALSE(exists(f)) << f << " was written by a refused run";
	} else {
		// A taken run may print other things on standard error, so only the wording of the refusal
		// is ruled out; the status above shows that it ran through.
		EXPECT_EQ(r.err.find("given more than once"), std::string::npos) << r.err;
	}
}

// The "--" ends the runner's own options; what follows is the program to run and its argument.
const std::vector<std::string> send_hello = {"--", IPCM_E2E_SEND, "hello"};

std::vector<std::string> sim(std::vector<std::string> options)
{
	// The program goes last, since an option placed after the "--" would no longer be the
	// runner's.
	options.insert(options.end(), send_hello.begin(), send_hello.end());
	return options;
}

// The cases mix "--option=value" with "--option value", so both spellings must count as the same
// option. --corrupt may be repeated for different kinds but not for the same one, which has a
// refusal of its own. A common option counts as repeated even when one is before the command and
// the other after it. Each case name becomes part of a test name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tools, RepeatedOption,
    testing::Values(
        Case{"sim_trace", "sim", sim({"--trace=@1", "--trace=@2"}), 125,
             twice("ipcm_sim", "--trace")},
        Case{"sim_trace_apart", "sim", sim({"--trace", "@1", "--trace", "@2"}), 125,
             twice("ipcm_sim", "--trace")},
        Case{"sim_trace_format", "sim",
             sim({"--trace=@1", "--trace-format=jsonl", "--trace-format=pcapng"}), 125,
             twice("ipcm_sim", "--trace-format")},
        Case{"sim_report", "sim", sim({"--report=@1", "--report=@2"}), 125,
             twice("ipcm_sim", "--report")},
        Case{"sim_timeout", "sim", sim({"--timeout=5", "--timeout=6"}), 125,
             twice("ipcm_sim", "--timeout")},
        Case{"sim_pool", "sim", sim({"--pool=0x100000,0x10000", "--pool=0x100000,0x20000"}), 125,
             twice("ipcm_sim", "--pool")},
        Case{"sim_fault_without_target", "sim", sim({"--bad-position=1", "--bad-position=2"}), 125,
             twice("ipcm_sim", "--bad-position")},
        Case{"sim_corrupt_same_kind", "sim",
             sim({"--echo=anon", "--corrupt=payload:2", "--corrupt=payload"}), 125,
             "ipcm_sim: --corrupt=payload: payload is corrupted already "
             "(--corrupt=payload:2); one message of each KIND"},
        Case{"sim_repeatable_taken", "sim",
             sim({"--echo=anon", "--echo=msg", "--corrupt=payload", "--corrupt=param",
                  "--fail-request=0x1234", "--fail-request=0x5678", "--send=msg:1:1:param:1",
                  "--send=msg:1:2:param:2", "--quiet", "--quiet"}),
             0, ""},
        Case{"ctl_command_option",
             "ctl",
             {"send", "--channel", "anon", "--channel=msg", "--port", "2", "--id", "1", "--text",
              "x"},
             2,
             twice("ipcmctl send", "--channel")},
        Case{"ctl_common_option_around_the_command",
             "ctl",
             {"--log-level", "1", "info", "--log-level", "2"},
             2,
             twice("ipcmctl info", "--log-level")},
        Case{"ctl_record_format",
             "ctl",
             {"record", "--format", "jsonl", "--format=pcapng", "@1"},
             2,
             twice("ipcmctl record", "--format")},
        Case{"ctl_flags_taken", "ctl", {"decode", "--json", "--json", "0102030405060708"}, 0, ""},
        Case{"exercise_count",
             "exercise",
             {"--count", "1", "--count", "2", "send-msg"},
             2,
             twice("ipcm_exercise", "--count")},
        Case{"exercise_mode",
             "exercise",
             {"--mode", "payload", "--mode", "descriptor", "recv-msg-loop"},
             2,
             twice("ipcm_exercise", "--mode")}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
