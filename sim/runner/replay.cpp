// SPDX-License-Identifier: MIT
//
// Playing a capture back.
#include "runner/replay.hpp"

#include <algorithm>

#include "capture/writer.hpp"
#include "runner/capture_trace.hpp"
#include "runner/replay_check.hpp"

namespace ipcmsim::runner
{

namespace
{

using Clock = std::chrono::steady_clock;

// The options that only go with --replay, and those that do not go with it.
void check_options(const Options &o)
{
	if (o.replay.empty()) {
		// A speed of 0 means the option was not given, since its setter refuses 0.
		if (o.replay_speed > 0 || o.replay_asap || o.replay_check)
			die("--replay-speed, --replay-asap and --replay-check go with "
			    "--replay=FILE");
		return;
	}
	if (!o.replay_ignore.empty() && !o.replay_check)
		die("--replay-ignore goes with --replay-check");
	if (o.replay_speed > 0 && o.replay_asap)
		die("--replay-speed and --replay-asap exclude each other");
	if (!o.play.empty())
		die("--play and --replay both play the companion core; give one");
	// A default Config stands for "not given", so an option that repeats the default value passes.
	// The log address and the alignment are not compared, because the capture's layout does not
	// set them.
	const Config d;
	if (o.cfg.rtos_addr != d.rtos_addr || o.cfg.rtos_size != d.rtos_size ||
	    o.cfg.pool_addr != d.pool_addr || o.cfg.pool_size != d.pool_size ||
	    o.cfg.pos_offset != d.pos_offset)
		die("--replay takes the memory layout from the capture; leave out --window, --pool "
		    "and --pos-offset");
}

} // namespace

std::unique_ptr<Replay> Replay::load(Options &o)
{
	// Must come before the capture's layout is written into o.cfg, which would otherwise look like
	// layout options given by the user.
	check_options(o);
	if (o.replay.empty())
		return nullptr;
	ipcmcap::Capture c;
	std::string error;
	if (!ipcmcap::read_any(o.replay, &c, &error))
		die("--replay: %s", error.c_str());
	const ipcmcap::Layout &l = c.header.layout;
	o.cfg.window(l.window_addr, l.window_size)
	    .pool(l.pool_addr, l.pool_size)
	    .offset(l.pos_offset);
	// Refused as the same layout given by the options is.
	std::string fault =
	    layout_fault(o.cfg, {"window_size", "pool_addr,pool_size ", "pos_offset "});
	if (!fault.empty())
		die("--replay: %s:1: the header's layout: %s", o.replay.c_str(), fault.c_str());
	// The log buffer stays where it is when the capture's window holds it.
	if (o.cfg.log_addr - l.window_addr >= l.window_size)
		o.cfg.log_buffer(l.window_addr);
	// The constructor is private, so std::make_unique could not call it.
	return std::unique_ptr<Replay>(new Replay(o, std::move(c)));
}

Replay::Replay(const Options &o, ipcmcap::Capture capture)
    : path_(o.replay), speed_(o.replay_asap        ? 0
                              : o.replay_speed > 0 ? o.replay_speed
                                                   : 1),
      check_(o.replay_check), ignore_(o.replay_ignore), capture_(std::move(capture))
{
	// Each inbound descriptor is sent when the companion core sent it: its
	// queued time where the capture has one (the simulator's), else its
	// time; after the program's sends that came before then.
	std::vector<uint64_t> outs; // times of the program's sends
	std::vector<std::pair<uint64_t, const ipcmcap::Event *>> ins;
	for (const ipcmcap::Event &e : capture_.events)
		if (e.direction == ipcmcap::Direction::out)
			outs.push_back(e.time_us);
		else
			ins.push_back({e.has_queued ? e.queued_us : e.time_us, &e});
	// Queued times can order the descriptors differently from the capture; stable, so that equal
	// times keep the capture's order.
	std::stable_sort(ins.begin(), ins.end(),
	                 [](const auto &a, const auto &b) { return a.first < b.first; });
	uint64_t before = 0;
	// With sends at 100 and 300 and inbound descriptors at 150, 200 and 350, the cues are (after
	// 1, gap 50), (after 1, gap 50) and (after 2, gap 50). Each gap runs from the later of the
	// previous inbound descriptor and the last send before it. A send at the same time counts as
	// before.
	for (const auto &[t, e] : ins) {
		size_t out = size_t(std::upper_bound(outs.begin(), outs.end(), t) - outs.begin());
		if (out)
			before = std::max(before, outs[out - 1]);
		cues_.push_back({e, out, t - std::min(t, before)});
		before = t;
	}
}

Replay::~Replay() = default;

void Replay::start(Simulator &sim)
{
	// Registered before the player starts, so that no send is missed while it already waits for
	// one.
	sim.on_receive([this](const Descriptor &) {
		ipcm_sync::Lock l(mu_);
		out_times_.push_back(Clock::now());
		cv_.notify_all();
	});
	player_ = std::jthread([this, &sim](std::stop_token stop) { play(sim, stop); });
}

void Replay::play(Simulator &sim, std::stop_token stop)
{
	Clock::time_point last = Clock::now();
	for (const Cue &c : cues_) {
		ipcm_sync::Lock l(mu_);
		const Clock::time_point give_up = std::max(last, Clock::now()) + cue_patience;
		while (!stop.stop_requested() && out_times_.size() < c.after_out &&
		       Clock::now() < give_up)
			cv_.wait_until(l, stop, give_up);
		if (stop.stop_requested())
			return;
		Clock::time_point anchor = last;
		if (out_times_.size() < c.after_out) {
			// The awaited send never came: the descriptor goes out all the same, its spacing
			// counted from now.
			uncued_++;
			anchor = Clock::now();
		} else if (c.after_out) {
			// out_times_[n - 1] is when the program made its n-th send; taking the later time
			// mirrors how the constructor measured the gap.
			anchor = std::max(anchor, out_times_[c.after_out - 1]);
		}
		// Speed 0 skips the spacing and the division; at speed 2 a gap of 50000 us becomes 25000.
		if (speed_ > 0) {
			// A slow replay of a long gap waits no longer than a capture
			// can last.
			double us =
			    std::min(double(c.gap_us) / speed_, double(ipcmcap::time_us_max));
			anchor += std::chrono::microseconds(int64_t(us));
		}
		while (!stop.stop_requested() && Clock::now() < anchor)
			cv_.wait_until(l, stop, anchor);
		if (stop.stop_requested())
			return;
		// send() takes mu_ itself when it fails, and so does the receive handler, so the lock must
		// not be held across the call.
		l.unlock();
		send(sim, *c.event);
		l.lock();
		sent_++;
		last = Clock::now();
	}
}

void Replay::send(Simulator &sim, const ipcmcap::Event &e)
{
	const Node n = Node(node_of_word(e.node));
	const ipcmcap::Fields f = e.fields();
	if (f.is_param || !e.has_payload) {
		sim.send_descriptor(n, e.bytes.data());
		return;
	}
	// The payload goes into a newly taken buffer, while port, msg_id and the reserved field stay
	// as recorded.
	if (sim.send_buffer(n, f.port, f.msg_id, e.payload.data(), f.len(), f.reserved) < 0) {
		ipcm_sync::Lock l(mu_);
		problems_.push_back("line " + std::to_string(e.line) +
		                    ": the pool had no buffer for its payload; not sent");
	}
}

bool Replay::finish(Simulator &sim, FILE *report, bool quiet)
{
	// Joined first, so that the counts below are final.
	if (player_.joinable()) {
		player_.request_stop();
		player_.join();
	}
	// --quiet reports violations only: what was replayed is not one.
	if (!quiet) {
		ipcm_sync::Lock l(mu_);
		// sent_ also counts failed attempts, hence the subtraction: 8 tried with 1 problem prints
		// 7.
		std::fprintf(report,
		             "ipcm_sim: replay: %zu of %zu inbound descriptors of %s sent\n",
		             sent_ - problems_.size(), cues_.size(), path_.c_str());
		if (uncued_)
			std::fprintf(
			    report,
			    "ipcm_sim: replay: %zu sent after %lld s without the program's "
			    "sends that came before them in the capture\n",
			    uncued_, static_cast<long long>(cue_patience.count()));
		for (const std::string &p : problems_)
			std::fprintf(report, "ipcm_sim: replay: %s\n", p.c_str());
	}
	if (!check_)
		return false;
	std::vector<ipcmcap::Event> recorded, sent;
	for (const ipcmcap::Event &e : capture_.events)
		if (e.direction == ipcmcap::Direction::out)
			recorded.push_back(e);
	// Only what the program sent is compared, converted to the capture's own event type.
	for (const Descriptor &d : sim.descriptors())
		if (d.to_rtos)
			sent.push_back(capture_event(d, 0));
	return check_replay(recorded, sent, ignore_, report, quiet);
}

} // namespace ipcmsim::runner
