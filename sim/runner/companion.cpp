// SPDX-License-Identifier: MIT
//
// What the options plan for the companion core, in the order a run needs
// it: the log buffer before the file that replaces it, and the scenario
// and the replay before the first message is queued.
#include "runner/companion.hpp"

#include <cstdint>

#include "ipcmsim/scenarios.hpp"

namespace ipcmsim::runner
{

namespace
{

// Records of each kind the simulator keeps for the report (which shows
// the first of them and counts the rest).
constexpr size_t report_records = 1000;
// The latest descriptors a control connection's capture and expect see.
constexpr size_t control_records = 10000;

void plan_faults(const Options &o, Simulator &sim)
{
	for (const PlannedFault &f : o.faults)
		sim.fail(f.kind, f.target, f.value, f.count);
	for (auto &[param, nth] : o.corrupt)
		sim.corrupt_echo(param, nth);
}

void queue_sends(const Options &o, Simulator &sim)
{
	for (const Send &s : o.sends) {
		if (s.param) {
			sim.send_param(s.node, s.port, s.msg_id, s.value);
		} else if (sim.send_buffer(s.node, s.port, s.msg_id, s.payload.data(),
		                           uint32_t(s.payload.size())) < 0) {
			die("--send: the pool has no buffer for a %zu-byte payload",
			    s.payload.size());
		}
	}
}

} // namespace

Config simulator_config(const Options &o)
{
	// The runner keeps counters and the first records only, whatever the
	// run's length; a replay check compares every send the program made,
	// and a control connection asks for the latest descriptors: it keeps
	// that many of them.
	Config cfg = o.cfg;
	cfg.record_limit = o.replay_check ? SIZE_MAX : report_records;
	if (!o.control.empty() && !o.replay_check) {
		cfg.record_limit = control_records;
		cfg.records_latest = true;
	}
	return cfg;
}

Companion::Companion(const Options &o, Simulator &sim, Replay *replay)
{
	plan_faults(o, sim);
	if (o.log_text_set)
		sim.write_log(o.log_text);
	if (!o.log_file.empty())
		log_file_ = std::make_unique<LogFileFollower>(sim, o.log_file);
	scenario_ = make_scenario(o.play);
	if (scenario_)
		sim.play(*scenario_);
	if (replay)
		replay->start(sim);
	queue_sends(o, sim);
}

} // namespace ipcmsim::runner
