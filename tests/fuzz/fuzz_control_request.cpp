// SPDX-License-Identifier: MIT
//
// Fuzz target: the requests of the runner's control connection, a line
// from whoever connects. Every line gets one answer, a JSON object with
// "ok"; an error answer leaves the run exactly as it was, and an answer
// that succeeds changes only what its op is there to change: a send adds
// one descriptor, an end ends the run, a fault's op plans or clears
// faults, and everything else only reads.
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/json.hpp"
#include "fuzz_input.hpp"
#include "ipcmsim/simulator.hpp"
#include "runner/control_request.hpp"

using fuzz::check;

namespace
{

class Hooks final : public ipcmsim::runner::RunHooks
{
public:
	void end_run() override { ended++; }
	bool running() const override { return true; }
	int ended = 0;
};

// What a request may change, as seen from outside.
struct State {
	size_t descriptors, held;
	uint64_t taken, returned;
	size_t violations;
	int ended;

	bool operator==(const State &) const = default;
};

State state(const ipcmsim::Simulator &sim, const Hooks &hooks)
{
	ipcmsim::Accounts a = sim.accounts();
	return {sim.descriptors().size(), a.held.size(), a.taken, a.returned,
	        a.violations.size(),      hooks.ended};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	return fuzz::log_everything_quietly();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view line(reinterpret_cast<const char *>(data), size);
	ipcmsim::Simulator sim;
	Hooks hooks;
	ipcmsim::runner::ControlSession session;
	const State before = state(sim, hooks);
	const std::string answer = ipcmsim::runner::control_answer(sim, hooks, session, line,
	                                                           std::chrono::milliseconds(0));
	const State after = state(sim, hooks);

	check(answer.size() >= 2 && answer.front() == '{' && answer.back() == '}',
	      "the answer is no JSON object");
	check(answer.find('\n') == std::string::npos, "the answer is more than one line");
	const bool ok = answer.find("\"ok\":true") != std::string::npos;
	check(ok || answer.find("\"ok\":false") != std::string::npos, "the answer has no ok");
	if (!ok) {
		check(before == after, "a refused request changed the run");
		return 0;
	}
	// It succeeded, so it is a flat object with an op.
	ipcmcap::JsonObject req;
	std::string error;
	check(ipcmcap::parse_object(line, &req, &error), "a request that cannot be read succeeded");
	const std::string op = req.at("op").text;
	State expected = before;
	if (op == "send") {
		expected.descriptors++;
		if (req.count("text") || req.count("hex")) {
			expected.held++;
			expected.taken++;
		}
	} else if (op == "end") {
		expected.ended++;
	}
	check(after == expected, "a request changed the run beyond its op");
	return 0;
}
