// SPDX-License-Identifier: MIT
//
// --replay: the companion core plays a capture back. The capture gives the
// memory layout; each inbound descriptor is sent once the program has sent
// the outbound descriptors that preceded it in the capture (at most
// `cue_patience` waited for them), after the recorded spacing scaled by
// --replay-speed (none with --replay-asap). A buffer message's payload goes
// into a pool buffer the companion core takes; one whose payload lay
// outside the pool is sent as recorded. With --replay-check, what the
// program sent is compared with the capture's outbound descriptors at the
// end (replay_check.hpp).
#ifndef IPCM_SIM_RUNNER_REPLAY_HPP
#define IPCM_SIM_RUNNER_REPLAY_HPP

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "ipcmsim/simulator.hpp"
#include "runner/options.hpp"
#include "runner/replay_check.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim::runner
{

class Replay
{
public:
	static constexpr std::chrono::seconds cue_patience{5};

	// The replay the options ask for, or null without --replay. Reads the
	// capture and puts its layout into o.cfg; dies (status 125) on a
	// refused capture or a combination of options that does not go
	// together.
	static std::unique_ptr<Replay> load(Options &o);
	~Replay();
	Replay(const Replay &) = delete;
	Replay &operator=(const Replay &) = delete;

	// Starts playing; sim must outlive finish().
	void start(Simulator &sim);
	// After the program ended: stops playing and reports what was sent and,
	// with --replay-check, the comparison; `quiet` (--quiet): only the
	// check's counts, when it found a divergence. True when the check found
	// a divergence.
	bool finish(Simulator &sim, FILE *report, bool quiet);

private:
	// An inbound descriptor and its turn: after `after_out` outbound
	// descriptors of the program, `gap_us` after the event before it.
	struct Cue {
		const ipcmcap::Event *event;
		size_t after_out;
		uint64_t gap_us;
	};

	Replay(const Options &o, ipcmcap::Capture capture);
	void play(Simulator &sim, std::stop_token stop);
	void send(Simulator &sim, const ipcmcap::Event &e) IPCM_EXCLUDES(mu_);

	const std::string path_;
	const double speed_; // 0: as soon as possible
	const bool check_;
	const Ignored ignore_;
	const ipcmcap::Capture capture_;
	std::vector<Cue> cues_;

	ipcm_sync::Mutex mu_;
	ipcm_sync::StopCondVar cv_;
	// The program's sends.
	std::vector<std::chrono::steady_clock::time_point> out_times_ IPCM_GUARDED_BY(mu_);
	size_t sent_ IPCM_GUARDED_BY(mu_) = 0;
	size_t uncued_ IPCM_GUARDED_BY(mu_) = 0;
	std::vector<std::string> problems_ IPCM_GUARDED_BY(mu_);
	std::jthread player_; // stopped and joined first on destruction
};

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_REPLAY_HPP
