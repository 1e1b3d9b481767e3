// SPDX-License-Identifier: MIT
//
// Simulator, the public face of the engine, and the registry of the
// Simulators alive in this process (the newest is the active one).
#include "ipcmsim/simulator.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <pthread.h>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "interpose/server.hpp"
#include "interpose/twin.hpp"
#include "interpose/wire_signals.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim
{

struct Simulator::Impl {
	explicit Impl(const Config &cfg) : engine(cfg, wire_signals()) {}
	Engine engine;
};

namespace
{

// Never destroyed, so that calls made during the program's exit find it
// intact. A device call finds the newest without the lock (ActiveEngine):
// it counts itself in calls[epoch & 1] first, then reads `newest`; a
// Simulator going away stops being the newest, moves the epoch on and waits
// until the calls counted under the old one have ended, after which no call
// can still hold its engine.
struct Registry {
	ipcm_sync::Mutex mu;
	std::vector<std::shared_ptr<Simulator::Impl>> alive IPCM_GUARDED_BY(mu); // the newest last
	std::atomic<Simulator::Impl *> newest{nullptr};                          // alive.back()
	std::atomic<unsigned> epoch{0};
	std::atomic<uint32_t> calls[2] = {};
	void publish() IPCM_REQUIRES(mu)
	{
		newest.store(alive.empty() ? nullptr : alive.back().get(),
		             std::memory_order_seq_cst);
	}
};

// Across fork(): the registry and the active engine are locked in the
// thread that forks, so that the child, which has no other thread, finds
// them free and whole whatever the parent's threads were doing. Written
// only by the fork handlers, with the registry's lock held.
std::shared_ptr<Simulator::Impl> forking;

Registry &registry();

// The fork handlers hold the locks across fork(): taken here, given back in
// the parent's or the child's handler, a pairing the analysis cannot follow.
void before_fork() IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	Registry &r = registry();
	r.mu.lock();
	if (!r.alive.empty()) {
		forking = r.alive.back();
		forking->engine.lock_for_fork();
	}
}

void after_fork(bool child) IPCM_NO_THREAD_SAFETY_ANALYSIS
{
	if (forking) {
		forking->engine.unlock_after_fork(child);
		forking.reset();
	}
	registry().mu.unlock();
}

void after_fork_parent()
{
	after_fork(false);
}

// The child has only the thread that forked, which is in no call.
void after_fork_child()
{
	Registry &r = registry();
	r.calls[0].store(0);
	r.calls[1].store(0);
	after_fork(true);
}

Registry &registry()
{
	static Registry *r = [] {
		pthread_atfork(before_fork, after_fork_parent, after_fork_child);
		return new Registry;
	}();
	return *r;
}

} // namespace

ActiveEngine::ActiveEngine()
{
	Registry &r = registry();
	slot_ = r.epoch.load(std::memory_order_seq_cst) & 1;
	r.calls[slot_].fetch_add(1, std::memory_order_seq_cst);
	Simulator::Impl *impl = r.newest.load(std::memory_order_seq_cst);
	engine_ = impl ? &impl->engine : nullptr;
}

ActiveEngine::~ActiveEngine()
{
	registry().calls[slot_].fetch_sub(1, std::memory_order_release);
}

Simulator::Simulator(const Config &cfg) : impl_(std::make_shared<Impl>(cfg))
{
	auto &r = registry();
	ipcm_sync::Lock l(r.mu);
	r.alive.push_back(impl_);
	r.publish();
}

Simulator::~Simulator()
{
	auto &r = registry();
	ipcm_sync::Lock l(r.mu);
	r.alive.erase(std::remove(r.alive.begin(), r.alive.end(), impl_), r.alive.end());
	r.publish();
	const unsigned old = r.epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
	while (r.calls[old].load(std::memory_order_seq_cst) != 0)
		std::this_thread::yield();
}

const Config &Simulator::config() const
{
	return impl_->engine.config();
}

// ---- Faults: every named one is a kind of the fault table.

void Simulator::fail(Fault kind, uint32_t target, int value, int count)
{
	impl_->engine.fail(kind, target, value, count);
}
void Simulator::fail_open(Node n, int err)
{
	fail(Fault::open, uint32_t(n), err, -1);
}
void Simulator::fail_request(uint32_t code, int count)
{
	fail(Fault::request, code, EIO, count);
}
void Simulator::fail_write(Node n, int result, int count)
{
	fail(Fault::write, uint32_t(n), result, count);
}
void Simulator::fail_wait(Node n, int err, int count)
{
	fail(Fault::wait, uint32_t(n), err, count);
}
void Simulator::interrupt_wait(Node n, int count)
{
	fail(Fault::wait, uint32_t(n), EINTR, count);
}
void Simulator::fail_next_read(Node n, int err)
{
	fail(Fault::read, uint32_t(n), err, 1);
}
void Simulator::exhaust_pool(bool on)
{
	fail(Fault::no_buffers, 0, 0, on ? -1 : 0);
}
void Simulator::hang_up(Node n)
{
	impl_->engine.hang_up(n);
}
void Simulator::clear_faults()
{
	impl_->engine.clear_faults();
}

// ---- The companion core.

int Simulator::send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len,
                           uint16_t reserved)
{
	return impl_->engine.companion(
	    [&](Companion &c) { return c.send_buffer(n, port, msg_id, payload, len, reserved); });
}
void Simulator::send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param)
{
	impl_->engine.companion([&](Companion &c) { c.send_param(n, port, msg_id, param); });
}
void Simulator::send_descriptor(Node n, const uint8_t bytes[8])
{
	impl_->engine.companion([&](Companion &c) { c.send_descriptor(n, bytes); });
}
void Simulator::send_raw(Node n, const void *bytes, size_t len)
{
	impl_->engine.companion([&](Companion &c) { c.send_raw(n, bytes, len); });
}
void Simulator::set_echo(Node n, bool on)
{
	impl_->engine.companion([&](Companion &c) { c.set_echo(n, on); });
}
void Simulator::corrupt_echo(bool param, int nth)
{
	impl_->engine.companion([&](Companion &c) { c.corrupt_echo(param, nth); });
}
void Simulator::set_console(bool on)
{
	impl_->engine.companion([&](Companion &c) { c.set_console(on); });
}
void Simulator::write_log(const std::string &text)
{
	impl_->engine.companion([&](Companion &c) { c.write_log(text); });
}
void Simulator::on_receive(std::function<void(const Descriptor &)> fn)
{
	impl_->engine.companion([&](Companion &c) { c.set_responder(std::move(fn)); });
}
void Simulator::play(Scenario &scenario)
{
	on_receive([this, &scenario](const Descriptor &d) { scenario.on_receive(*this, d); });
	scenario.start(*this);
}

// ---- Output as it happens.

void Simulator::on_console_line(std::function<void(const std::string &)> fn)
{
	impl_->engine.companion([&](Companion &c) { c.set_console_sink(std::move(fn)); });
}
void Simulator::on_trace(std::function<void(const Descriptor &)> fn)
{
	impl_->engine.set_trace_sink(std::move(fn));
}

// ---- Inspection.

void Simulator::reset_records()
{
	impl_->engine.reset_records();
}
Accounts Simulator::accounts() const
{
	return impl_->engine.accounts();
}
std::vector<std::string> Simulator::exit_violations() const
{
	return impl_->engine.exit_violations();
}
std::vector<Request> Simulator::requests() const
{
	return impl_->engine.requests();
}
std::vector<Request> Simulator::requests(uint32_t code) const
{
	return impl_->engine.requests(code);
}
std::vector<Descriptor> Simulator::descriptors() const
{
	return impl_->engine.descriptors();
}
std::vector<Descriptor> Simulator::received(Node n) const
{
	return impl_->engine.received(n);
}
uint64_t Simulator::received_count(Node n) const
{
	return impl_->engine.received_count(n);
}
bool Simulator::wait_received(Node n, size_t count, std::chrono::milliseconds timeout) const
{
	return impl_->engine.wait_received(n, count, timeout);
}
int Simulator::open_count(Node n) const
{
	return impl_->engine.open_count(n);
}
uint8_t *Simulator::memory(uint32_t paddr)
{
	return impl_->engine.window().at(paddr);
}
uint8_t *Simulator::pool_at(uint32_t pos)
{
	return impl_->engine.window().pool_at(pos);
}
std::string Simulator::console_text() const
{
	std::string s;
	for (auto &line : impl_->engine.console_lines())
		s += line + "\n";
	return s;
}
std::vector<std::string> Simulator::console_lines() const
{
	return impl_->engine.console_lines();
}

int Simulator::serve(int ctl_fd)
{
	return ipcmsim::serve(impl_->engine, ctl_fd);
}

int Simulator::serve_kernel(int twin_fd, int stop_fd, const std::function<void(int)> &open_files)
{
	return ipcmsim::serve_twin(impl_->engine, twin_fd, stop_fd, open_files);
}

} // namespace ipcmsim
