// SPDX-License-Identifier: MIT
//
// The companion core's side of the exercises ipcm_sim can play (--play),
// and the corrupted echo (--corrupt).
#ifndef IPCM_SIM_RUNNER_PLAY_HPP
#define IPCM_SIM_RUNNER_PLAY_HPP

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.hpp"
#include "runner_options.hpp"

namespace ipcmsim::runner
{

// The companion core's side of test_recv_msg_loop: feeds it and checks its
// replies to port 1.
class RecvLoopPlayer
{
public:
	RecvLoopPlayer(Engine &e, bool payload) : engine_(e), payload_(payload) {}

	void start();
	void on_reply(const Descriptor &d);
	void report(FILE *f, std::vector<std::string> &violations);

private:
	void send_next(); // the next payload, in payload mode

	Engine &engine_;
	bool payload_;
	std::mutex mu_;
	unsigned next_ = 0, replies_ = 0, confirmed_ = 0;
	std::vector<std::string> problems_;
};

// Sets up the corrupted echo, and starts the player of the scenario when it
// needs one (anon-exercises is only the echo, set in the layout).
std::unique_ptr<RecvLoopPlayer> start_play(Engine &engine, const Options &o);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_PLAY_HPP
