// SPDX-License-Identifier: MIT
//
// Load: sender threads put parameter and buffer messages on the anonymous and
// the message channel, the simulated companion core sends each one back, and
// the receive thread (anonymous) and a reader thread (message channel,
// piecewise reader) check that every message arrives exactly once, in its
// sender's order, with its payload intact; every buffer must be back in the
// pool at the end.
//
// The number of messages is IPCM_LOAD_MESSAGES (environment), set per build
// by CTest: a million natively, fewer under the sanitizers and emulators.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "log_lines.hpp"
#include "progress.hpp"
#include "sim_fixture.hpp"

using ipcmsim::Node;
using namespace std::chrono_literals;

namespace
{

constexpr int kAnonSenders = 2;
constexpr int kMsgSenders = 2;
constexpr int kSenders = kAnonSenders + kMsgSenders;
constexpr uint64_t kWindow = 128;  // messages a sender has in flight at most
constexpr uint64_t kRound = 50000; // messages per sender between two checks

uint64_t message_count()
{
	const char *v = std::getenv("IPCM_LOAD_MESSAGES");
	return v ? std::strtoull(v, nullptr, 0) : 20000;
}

// Message seq of sender t: a parameter message when seq is even, else a
// buffer message of 8..64 bytes; both name their sender and seq.
uint32_t param_of(int t, uint64_t seq)
{
	return uint32_t(t) << 24 | uint32_t(seq & 0xffffffu);
}

uint32_t len_of(uint64_t seq)
{
	return 8 + uint32_t(seq % 57);
}

void fill(uint8_t *p, int t, uint64_t seq)
{
	const uint32_t len = len_of(seq);
	const uint32_t word = param_of(t, seq);
	std::memcpy(p, &word, 4);
	for (uint32_t i = 4; i < len; i++)
		p[i] = uint8_t(word * 31u + i);
}

bool intact(const uint8_t *p, uint32_t len, int t, uint64_t seq)
{
	if (len != len_of(seq))
		return false;
	uint8_t want[64];
	fill(want, t, seq);
	return std::memcmp(p, want, len) == 0;
}

struct Tally {
	std::atomic<uint64_t> next[kSenders]; // seq expected next from each sender
	std::atomic<uint64_t> bad{0};         // out of order, repeated or damaged

	void reset()
	{
		for (auto &n : next)
			n = 0;
		bad = 0;
	}
	// Counts message seq of sender t, given its kind, param or payload.
	void take(int t, bool param, uint32_t value, const uint8_t *payload, uint32_t len)
	{
		if (t < 0 || t >= kSenders) {
			bad++;
			return;
		}
		const uint64_t seq = next[t].load(std::memory_order_relaxed);
		const bool ok = param ? (seq % 2 == 0 && value == param_of(t, seq))
		                      : (seq % 2 == 1 && intact(payload, len, t, seq));
		if (!ok)
			bad++;
		next[t].store(seq + 1, std::memory_order_release);
		next[t].notify_one(); // a sender waiting for room in its window
	}
};

Tally tally;

int on_anon(uintptr_t, const AnonMsg *m)
{
	const int t = m->port_id - 2;
	if (m->data_type == 1)
		tally.take(t, true, uint32_t(m->data), nullptr, 0);
	else
		tally.take(t, false, 0, reinterpret_cast<const uint8_t *>(m->data), m->len);
	return 0;
}

// The message channel's one reader, until `stop` and nothing more to read.
void read_msg_channel(int fd, const std::atomic<bool> &stop)
{
	// A buffer message's sender is in its first payload bytes, a
	// parameter's in its top byte; a payload comes out whole.
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 10) <= 0) {
			if (stop.load())
				return;
			continue;
		}
		uintptr_t slot = 0;
		const int n = ipcm_msg_read_data(&slot, 4095);
		if (n == 4) { // buffer messages carry 8 bytes or more
			tally.take(int(slot >> 24), true, uint32_t(slot), nullptr, 0);
		} else if (n >= 8) {
			uint32_t word;
			std::memcpy(&word, reinterpret_cast<const void *>(slot), 4);
			tally.take(int(word >> 24), false, 0,
			           reinterpret_cast<const uint8_t *>(slot), uint32_t(n));
		} else {
			tally.bad++;
		}
	}
}

// Sends messages [from, to) of sender t, keeping at most kWindow in flight.
void send_range(int t, uint64_t from, uint64_t to)
{
	const bool anon = t < kAnonSenders;
	for (uint64_t seq = from; seq < to; seq++) {
		for (uint64_t seen;
		     seq - (seen = tally.next[t].load(std::memory_order_acquire)) >= kWindow;)
			tally.next[t].wait(seen, std::memory_order_acquire);
		const uint8_t port = uint8_t(2 + t);
		const uint8_t msg_id = uint8_t(seq & 0x7f);
		MsgData msg;
		std::memset(&msg, 0, sizeof(msg));
		msg.port_id = port;
		msg.msg_id = msg_id;
		if (seq % 2 == 0) {
			msg.func_type = 1;
			msg.param = param_of(t, seq);
		} else {
			void *buf;
			while ((buf = ipcm_get_buff(int(len_of(seq)))) == nullptr)
				std::this_thread::yield();
			fill(static_cast<uint8_t *>(buf), t, seq);
			ASSERT_EQ(ipcm_data_packed(buf, int(len_of(seq)), &msg), 0);
		}
		const int r = anon ? ipcm_anon_send_msg(&msg) : ipcm_msg_write_msg(&msg);
		ASSERT_EQ(r, anon ? 0 : 8) << "sender " << t << " seq " << seq;
	}
}

class Load : public ipcmtest::PortCoreTest
{
protected:
	Load() : PortCoreTest(ipcmsim::Config().with_echo_anon(true).with_echo_msg(true)) {}
};

TEST_F(Load, EveryMessageArrivesOnceIntactOnBothChannels)
{
	const uint64_t total = message_count();
	const uint64_t per_sender = (total + kSenders - 1) / kSenders;
	tally.reset();
	ipcm_set_log_level(1); // err lines only: a million messages log nothing else
	ASSERT_EQ(ipcm_anon_register_handle(on_anon, 0), 0);
	ASSERT_EQ(ipcm_anon_init(), 0);
	const int fd = ipcm_msg_init();
	ASSERT_GE(fd, 0);
	std::atomic<bool> stop{false};
	std::thread reader(read_msg_channel, fd, std::cref(stop));

	ipcmtest::Progress progress("load: messages delivered", per_sender * kSenders);
	for (uint64_t from = 0; from < per_sender; from += kRound) {
		const uint64_t to = std::min(per_sender, from + kRound);
		std::vector<std::thread> senders;
		for (int t = 0; t < kSenders; t++)
			senders.emplace_back(send_range, t, from, to);
		for (auto &s : senders)
			s.join();
		ASSERT_TRUE(ipcmtest::wait_until(
		    [&] {
			    for (auto &n : tally.next)
				    if (n.load() != to)
					    return false;
			    return true;
		    },
		    30s))
		    << "messages lost before " << to;
		ASSERT_EQ(tally.bad.load(), 0u) << "before " << to;
		// The message channel holds the last payload it handed out.
		ASSERT_LE(sim.accounts().held.size(), 1u) << "before " << to;
		ASSERT_TRUE(sim.accounts().violations.empty()) << sim.accounts().violations[0];
		sim.reset_records(); // keeps the simulator's records small
		progress.at(to * kSenders);
	}
	stop = true;
	reader.join();
	ipcm_msg_uninit();
	ipcm_anon_uninit();
	EXPECT_TRUE(sim.accounts().held.empty());
	EXPECT_TRUE(sim.accounts().violations.empty());
	RecordProperty("messages", std::to_string(per_sender * kSenders));
	std::printf("load: %llu messages delivered once, intact\n",
	            static_cast<unsigned long long>(per_sender * kSenders));
}

} // namespace
