// SPDX-License-Identifier: MIT
//
// What every loop example shares: a burst of COUNT messages sent on the
// message channel and on the anonymous channel, which the companion core
// sends back (ipcm_sim --echo=msg --echo=anon), and the checks that each
// echo arrives once, in order and intact. Every fourth message is a buffer
// message whose payload names it ("msg 7", "anon 7"); the rest are
// parameter messages carrying their number.
//
// The loop calls drain_msg() when MsgChannel::fd() is readable and
// drain_anon() when AnonQueue::fd() is: each takes everything that waits,
// with the reads that never wait, so one wake-up is enough in edge- and
// level-triggered loops alike. Each received message returns its buffer
// when it goes out of scope.
#ifndef IPCM_EXAMPLES_LOOPS_BURST_HPP
#define IPCM_EXAMPLES_LOOPS_BURST_HPP

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "ipcm.hpp"

namespace burst
{

constexpr uint8_t msg_port = 1;
constexpr uint8_t anon_port = 3;
constexpr long default_count = 10000;
// The loop gives up when the burst has not arrived after this long.
constexpr int give_up_ms = 60000;

class Burst
{
public:
	explicit Burst(const char *name) : name_(name) {}

	// Reads COUNT from the arguments (argument `arg`), opens the port core,
	// the message channel and an anonymous queue that holds the whole
	// burst. Returns 0, or the exit status to end with (1 failure, 2 usage).
	int open(int argc, char **argv, int arg = 1)
	{
		if (argc > arg) {
			char *end = nullptr;
			count_ = std::strtol(argv[arg], &end, 10);
			if (count_ < 1 || *end != '\0' || argc > arg + 1) {
				std::fprintf(stderr, "usage: %s%s [COUNT]\n", argv[0],
				             arg > 1 ? " MODE" : "");
				return 2;
			}
		}
		ipcm_set_log_level(2);
		ipcm::Result<ipcm::Port> p = ipcm::Port::open();
		if (!p)
			return fail("port", p.error());
		port_.emplace(std::move(*p));
		ipcm::Result<ipcm::MsgChannel> m = ipcm::MsgChannel::open(*port_);
		if (!m)
			return fail("message channel", m.error());
		msg_.emplace(std::move(*m));
		ipcm::Result<ipcm::AnonQueue> q =
		    ipcm::AnonQueue::open(*port_, static_cast<std::size_t>(count_));
		if (!q)
			return fail("anonymous queue", q.error());
		anon_.emplace(std::move(*q));
		return 0;
	}

	int msg_fd() const { return msg_->fd(); }
	int anon_fd() const { return anon_->fd(); }

	// Sends the burst on both channels. Returns 0, or 1 after a failure.
	int send_all()
	{
		for (long i = 0; i < count_; i++) {
			if (is_buffer(i)) {
				std::string text = "msg " + std::to_string(i);
				ipcm::Result<ipcm::Buffer> b = port_->buffer(text.size());
				if (!b)
					return fail("buffer", b.error());
				std::memcpy(b->data().data(), text.data(), text.size());
				ipcm::SendResult w = msg_->write(msg_port, id(i), std::move(*b));
				if (!w)
					return fail("write", w.error());
				text = "anon " + std::to_string(i);
				b = port_->buffer(text.size());
				if (!b)
					return fail("buffer", b.error());
				std::memcpy(b->data().data(), text.data(), text.size());
				ipcm::SendResult s =
				    anon_->channel().send(anon_port, id(i), std::move(*b));
				if (!s)
					return fail("send", s.error());
			} else {
				const uint32_t value = static_cast<uint32_t>(i);
				if (ipcm::Result<void> w =
				        msg_->write_param(msg_port, id(i), value);
				    !w)
					return fail("write", w.error());
				if (ipcm::Result<void> s =
				        anon_->channel().send_param(anon_port, id(i), value);
				    !s)
					return fail("send", s.error());
			}
		}
		return 0;
	}

	// Takes every message that waits on the message channel.
	void drain_msg()
	{
		for (;;) {
			ipcm::Result<ipcm::Received> r = msg_->try_read();
			if (!r) {
				if (r.error() != ipcm::errc::would_block)
					error("read", r.error());
				return;
			}
			check(*r, "msg", msg_port, msg_got_);
		}
	}

	// Takes every message that waits in the anonymous queue.
	void drain_anon()
	{
		for (;;) {
			ipcm::Result<ipcm::Received> r = anon_->try_pop();
			if (!r) {
				if (r.error() != ipcm::errc::would_block)
					error("pop", r.error());
				return;
			}
			check(*r, "anon", anon_port, anon_got_);
		}
	}

	// True once the whole burst arrived on both channels, or a check failed.
	bool done() const { return failed_ || (msg_got_ == count_ && anon_got_ == count_); }

	// Prints the account and closes everything. Returns the exit status:
	// 0 when every message arrived once, in order and intact, 1 otherwise.
	int finish()
	{
		const unsigned long long dropped = anon_ ? anon_->dropped() : 0;
		std::printf("%s: msg %ld/%ld, anon %ld/%ld, %llu dropped%s\n", name_, msg_got_,
		            count_, anon_got_, count_, dropped,
		            failed_ ? ", FAILED" : ", in order and intact");
		std::fflush(stdout);
		anon_.reset();
		msg_.reset();
		port_.reset();
		return done() && !failed_ && dropped == 0 ? 0 : 1;
	}

	// The loop could not be run: why, and exit status 1.
	int fail(const char *what, std::error_code e)
	{
		std::fprintf(stderr, "%s: %s: %s\n", name_, what, e.message().c_str());
		return 1;
	}
	int fail(const char *what)
	{
		std::fprintf(stderr, "%s: %s: %s\n", name_, what, std::strerror(errno));
		return 1;
	}

private:
	static bool is_buffer(long i) { return i % 4 == 3; }
	static uint8_t id(long i) { return static_cast<uint8_t>(i & 0x7f); }

	void check(const ipcm::Received &r, const char *channel, uint8_t port, long &got)
	{
		const long i = got++;
		bool ok = r.port() == port && r.id() == id(i) && r.is_param() == !is_buffer(i);
		if (ok && r.is_param()) {
			ok = r.param() == static_cast<uint32_t>(i);
		} else if (ok) {
			const std::string want = std::string(channel) + " " + std::to_string(i);
			ok = std::string(reinterpret_cast<const char *>(r.payload().data()),
			                 r.payload().size()) == want;
		}
		if (!ok && !failed_) {
			std::fprintf(stderr, "%s: %s message %ld is not the one sent\n", name_,
			             channel, i);
			failed_ = true;
		}
	}

	void error(const char *what, std::error_code e)
	{
		std::fprintf(stderr, "%s: %s: %s\n", name_, what, e.message().c_str());
		failed_ = true;
	}

	const char *name_;
	long count_ = default_count;
	long msg_got_ = 0;
	long anon_got_ = 0;
	bool failed_ = false;
	std::optional<ipcm::Port> port_;
	std::optional<ipcm::MsgChannel> msg_;
	std::optional<ipcm::AnonQueue> anon_;
};

} // namespace burst

#endif // IPCM_EXAMPLES_LOOPS_BURST_HPP
