// SPDX-License-Identifier: MIT
//
// The companion core's side of the exercises ipcm_sim plays.
#include "runner_play.hpp"

#include "ipcm_exercise.h"

namespace ipcmsim::runner
{

// In payload mode one buffer goes out and on_reply() sends the next for each reply; otherwise all
// the parameter messages are queued at once, number n with msg_id n and value 0x1000 + n.
void RecvLoopPlayer::start()
{
	if (payload_) {
		send_next();
		return;
	}
	for (unsigned n = 0; n < IPCM_EXERCISE_RECV_ANSWERS; n++)
		engine_.send_param(Node::msg, 1, uint8_t(n), 0x1000u + n);
}

void RecvLoopPlayer::on_reply(const Descriptor &d)
{
	if (d.node != Node::msg)
		return;
	// report() reads the same counters and list under this lock.
	std::lock_guard<std::mutex> l(mu_);
	unsigned n = replies_++;
	char what[200];
	bool ok;
	if (payload_) {
		// zero also requires the exact reply length, so the test of ok below does not reach
		// payload[8] for a payload of another length. Bytes 0 to 7 are not checked.
		bool zero = d.payload.size() == IPCM_EXERCISE_REPLY_LEN;
		for (size_t i = 9; zero && i < d.payload.size(); i++)
			zero = d.payload[i] == 0;
		ok = d.port() == 1 && !d.is_param() && d.msg_id() == (n & 0x7f) &&
		     d.len() == IPCM_EXERCISE_REPLY_LEN && zero && d.payload[8] == uint8_t(n);
		std::snprintf(what, sizeof what,
		              "reply %u: port %u msg %u %s len %u count byte %d (want port "
		              "1 msg %u buffer len %u "
		              "count byte %u)",
		              n, d.port(), d.msg_id(), d.is_param() ? "param" : "buffer", d.len(),
		              d.payload.size() > 8 ? d.payload[8] : -1, n & 0x7f,
		              IPCM_EXERCISE_REPLY_LEN, n & 0xff);
		send_next();
	} else {
		// Reply 3, counted from 0, must carry msg_id 67 and the value IPCM_EXERCISE_REPLY_BASE +
		// 3.
		uint32_t want = IPCM_EXERCISE_REPLY_BASE + n;
		ok = d.port() == 1 && d.is_param() && d.msg_id() == ((n + 64) & 0x7f) &&
		     d.word() == want;
		std::snprintf(
		    what, sizeof what,
		    "reply %u: port %u msg %u %s 0x%08x (want port 1 msg %u param 0x%08x)", n,
		    d.port(), d.msg_id(), d.is_param() ? "param" : "buffer", d.word(),
		    (n + 64) & 0x7f, want);
	}
	if (ok)
		confirmed_++;
	else
		problems_.push_back(what);
}

void RecvLoopPlayer::report(FILE *f, std::vector<std::string> &violations)
{
	std::lock_guard<std::mutex> l(mu_);
	std::fprintf(f, "ipcm_sim: recv loop (%s mode): %u of %u replies confirmed\n",
	             payload_ ? "payload" : "descriptor", confirmed_, IPCM_EXERCISE_RECV_ANSWERS);
	for (auto &p : problems_)
		violations.push_back("recv loop: " + p);
	// replies_ counts wrong and surplus replies too, so both too few and too many are a violation.
	if (replies_ != IPCM_EXERCISE_RECV_ANSWERS)
		violations.push_back("recv loop: " + std::to_string(replies_) + " replies, not " +
		                     std::to_string(IPCM_EXERCISE_RECV_ANSWERS));
}

// One descriptor per reply keeps one waiting while a long payload is
// handed out piece by piece; the lengths give exactly 20 pieces of
// at most 128 bytes, the last descriptor a piece of its own.
void RecvLoopPlayer::send_next()
{
	// In pieces: 3+1+2+1+1+2+1+1+2+1+3+1+1 = 20, where the empty payload counts as one.
	static const uint32_t lens[] = {300, 48, 129, 1, 128, 256, 0, 100, 200, 64, 384, 17, 10};
	if (next_ >= sizeof lens / sizeof lens[0])
		return;
	uint32_t len = lens[next_];
	std::vector<uint8_t> p(len);
	// Payload k starts with the byte value k and counts up, wrapping at 256.
	for (uint32_t i = 0; i < len; i++)
		p[i] = uint8_t(next_ + i);
	if (engine_.send_buffer(Node::msg, 1, uint8_t(next_), p.data(), len) < 0)
		problems_.push_back("no pool buffer for payload " + std::to_string(next_));
	next_++;
}

std::unique_ptr<RecvLoopPlayer> start_play(Engine &engine, const Options &o)
{
	for (auto &[param, nth] : o.corrupt)
		engine.corrupt_echo(param, nth);
	std::unique_ptr<RecvLoopPlayer> player;
	if (o.play == "recv-loop-payload" || o.play == "recv-loop-descriptor") {
		player = std::make_unique<RecvLoopPlayer>(engine, o.play == "recv-loop-payload");
		// Set before start(), so that no reply comes ahead of it. It holds a bare pointer: the
		// returned player must live as long as the engine may call it.
		engine.set_responder([p = player.get()](const Descriptor &d) { p->on_reply(d); });
		player->start();
	}
	// Null without a scenario and for anon-exercises.
	return player;
}

} // namespace ipcmsim::runner
