// SPDX-License-Identifier: MIT
//
// The companion core's side of the exercises, as scenarios the simulator
// plays (ipcm_sim --play=NAME): built on the same reply rules as the
// exercise routines (ipcm_exercise.h). Added to the simulator's registry
// of scenarios; the runner links these objects whole.
#include "ipcmsim/scenarios.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "ipcm_exercise.h"
#include "thread_annotations.hpp"

namespace ipcm_exercise
{

namespace
{

using ipcmsim::Descriptor;
using ipcmsim::Node;
using ipcmsim::Simulator;

// The lengths of the payloads fed in payload mode: one descriptor per
// reply keeps one waiting while a long payload is handed out piece by
// piece; they give exactly 20 pieces of at most 128 bytes, the last
// descriptor a piece of its own.
constexpr uint32_t payload_lens[] = {300, 48, 129, 1, 128, 256, 0, 100, 200, 64, 384, 17, 10};
constexpr unsigned payload_count = sizeof payload_lens / sizeof payload_lens[0];

// The pattern senders and the validating handler: every message received on
// /dev/ipcm_anon goes back to the program, and port 2 is no console.
class AnonExercises final : public ipcmsim::Scenario
{
public:
	void start(Simulator &sim) override
	{
		sim.set_console(false);
		sim.set_echo(Node::anon, true);
	}
	void on_receive(Simulator &, const Descriptor &) override {}
	void finish(std::vector<std::string> &, std::vector<std::string> &) override {}
};

// The companion core's side of test_recv_msg_loop: feeds it on /dev/ipcm
// and checks each of its replies to port 1.
class RecvLoop final : public ipcmsim::Scenario
{
public:
	explicit RecvLoop(bool payload) : payload_(payload) {}

	void start(Simulator &sim) override
	{
		if (payload_) {
			ipcm_sync::Lock l(mu_);
			send_next(sim);
			return;
		}
		for (unsigned n = 0; n < IPCM_EXERCISE_RECV_ANSWERS; n++)
			sim.send_param(Node::msg, 1, uint8_t(n), 0x1000u + n);
	}
	void on_receive(Simulator &sim, const Descriptor &d) override;
	void finish(std::vector<std::string> &summary,
	            std::vector<std::string> &violations) override;
	std::string waiting_for() override;

private:
	void send_next(Simulator &sim) IPCM_REQUIRES(mu_); // the next payload, in payload mode

	const bool payload_;
	ipcm_sync::Mutex mu_;
	unsigned next_ IPCM_GUARDED_BY(mu_) = 0;
	unsigned replies_ IPCM_GUARDED_BY(mu_) = 0;
	unsigned confirmed_ IPCM_GUARDED_BY(mu_) = 0;
	std::vector<std::string> problems_ IPCM_GUARDED_BY(mu_);
};

void RecvLoop::on_receive(Simulator &sim, const Descriptor &d)
{
	if (d.node != Node::msg)
		return;
	ipcm_sync::Lock l(mu_);
	unsigned n = replies_++;
	const unsigned msg_id = ipcm_exercise_answer_msg_id(n, payload_ ? 0 : 1) & 0x7f;
	char what[200];
	bool ok;
	if (payload_) {
		const size_t count_at = IPCM_EXERCISE_REPLY_COUNT_BYTE;
		bool zero = d.payload.size() == IPCM_EXERCISE_REPLY_LEN;
		for (size_t i = count_at + 1; zero && i < d.payload.size(); i++)
			zero = d.payload[i] == 0;
		ok = d.port() == IPCM_EXERCISE_REPLY_PORT && !d.is_param() &&
		     d.msg_id() == msg_id && d.len() == IPCM_EXERCISE_REPLY_LEN && zero &&
		     d.payload[count_at] == uint8_t(n);
		std::snprintf(what, sizeof what,
		              "reply %u: port %u msg %u %s len %u count byte %d (want port "
		              "%u msg %u buffer len %u count byte %u)",
		              n, d.port(), d.msg_id(), d.is_param() ? "param" : "buffer", d.len(),
		              d.payload.size() > count_at ? d.payload[count_at] : -1,
		              IPCM_EXERCISE_REPLY_PORT, msg_id, IPCM_EXERCISE_REPLY_LEN, n & 0xff);
		send_next(sim);
	} else {
		uint32_t want = ipcm_exercise_reply_param(int32_t(n));
		ok = d.port() == IPCM_EXERCISE_REPLY_PORT && d.is_param() && d.msg_id() == msg_id &&
		     d.word() == want;
		std::snprintf(
		    what, sizeof what,
		    "reply %u: port %u msg %u %s 0x%08x (want port %u msg %u param 0x%08x)", n,
		    d.port(), d.msg_id(), d.is_param() ? "param" : "buffer", d.word(),
		    IPCM_EXERCISE_REPLY_PORT, msg_id, want);
	}
	if (ok)
		confirmed_++;
	else
		problems_.push_back(what);
}

void RecvLoop::finish(std::vector<std::string> &summary, std::vector<std::string> &violations)
{
	ipcm_sync::Lock l(mu_);
	summary.push_back("recv loop (" + std::string(payload_ ? "payload" : "descriptor") +
	                  " mode): " + std::to_string(confirmed_) + " of " +
	                  std::to_string(IPCM_EXERCISE_RECV_ANSWERS) + " replies confirmed");
	for (auto &p : problems_)
		violations.push_back("recv loop: " + p);
	if (replies_ != IPCM_EXERCISE_RECV_ANSWERS)
		violations.push_back("recv loop: " + std::to_string(replies_) + " replies, not " +
		                     std::to_string(IPCM_EXERCISE_RECV_ANSWERS));
}

std::string RecvLoop::waiting_for()
{
	ipcm_sync::Lock l(mu_);
	if ((payload_ && next_ < payload_count) || replies_ >= IPCM_EXERCISE_RECV_ANSWERS)
		return {};
	std::string w = "expected reply " + std::to_string(replies_) + " of " +
	                std::to_string(IPCM_EXERCISE_RECV_ANSWERS) + " on port " +
	                std::to_string(IPCM_EXERCISE_REPLY_PORT) + " with nothing more to send";
	w += problems_.empty() ? ", none came" : "; came: " + problems_.back();
	return w;
}

// The next payload of payload_lens.
void RecvLoop::send_next(Simulator &sim)
{
	if (next_ >= payload_count)
		return;
	const uint32_t *lens = payload_lens;
	uint32_t len = lens[next_];
	std::vector<uint8_t> p(len);
	for (uint32_t i = 0; i < len; i++)
		p[i] = uint8_t(next_ + i);
	if (sim.send_buffer(Node::msg, 1, uint8_t(next_), p.data(), len) < 0)
		problems_.push_back("no pool buffer for payload " + std::to_string(next_));
	next_++;
}

const ipcmsim::ScenarioEntry entries[] = {
    {"anon-exercises",
     "send every message received on /dev/ipcm_anon back (no console), for the pattern "
     "senders and the validating handler",
     [] { return std::unique_ptr<ipcmsim::Scenario>(new AnonExercises); }},
    {"recv-loop-payload",
     "feed test_recv_msg_loop on /dev/ipcm with buffer messages of several lengths and "
     "check each of its 20 replies to port 1",
     [] { return std::unique_ptr<ipcmsim::Scenario>(new RecvLoop(true)); }},
    {"recv-loop-descriptor",
     "feed test_recv_msg_loop on /dev/ipcm with 20 parameter messages and check each of "
     "its 20 replies to port 1",
     [] { return std::unique_ptr<ipcmsim::Scenario>(new RecvLoop(false)); }},
};
[[maybe_unused]] const bool added =
    ipcmsim::add_scenarios(entries, sizeof entries / sizeof entries[0]);

} // namespace

} // namespace ipcm_exercise
