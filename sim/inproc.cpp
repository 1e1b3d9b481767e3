// SPDX-License-Identifier: MIT
//
// The in-process form: the interposer serves the device calls from the
// engine of the active Simulator of this process.
#include <algorithm>
#include <mutex>
#include <vector>

#include "backend.hpp"
#include "engine.hpp"
#include "ipcm_sim.hpp"

namespace ipcmsim
{

namespace
{

// The Simulators alive, the newest last; the newest is active. Never
// destroyed, so that calls made during the program's exit find it intact.
struct Registry {
	// Guards engines. It is held only while the list is read or changed, never during a device
	// call, so a slow call on one thread does not stop another from finding the active engine.
	std::mutex mu;
	std::vector<std::shared_ptr<Engine>> engines;

	// Returns a shared pointer by value, taken under the lock: the caller's copy keeps the engine
	// alive even if its Simulator is destroyed on another thread in the middle of the call. Null
	// when no Simulator is alive.
	std::shared_ptr<Engine> active()
	{
		std::lock_guard<std::mutex> l(mu);
		if (engines.empty())
			return nullptr;
		return engines.back();
	}
};

Registry &registry()
{
	static Registry *r = new Registry;
	return *r;
}

// Holds no state of its own: each call looks up the active engine anew, so it follows whichever
// Simulator is newest at that moment.
class Inproc final : public Backend
{
public:
	int open(int node, int flags, uint32_t *handle) override
	{
		auto e = registry().active();
		if (!e)
			return -ENOENT;
		// The engine gives two results: the handle (or a negative error) as its return value, and
		// the program's descriptor through fd. On an error *handle is left untouched.
		int fd = -1;
		int h = e->open_node(Node(node), flags, &fd);
		if (h < 0)
			return h;
		*handle = uint32_t(h);
		return fd;
	}
	void close(uint32_t handle) override
	{
		// Without an active engine there is nothing to release, so the close is silently dropped.
		if (auto e = registry().active())
			e->close_node(handle);
	}
	int ioctl(uint32_t handle, uint32_t code, uint32_t arg, void *buf, uint32_t size,
	          int *err) override
	{
		auto e = registry().active();
		// The last Simulator can go while the program still has descriptors open; their requests
		// then fail with EIO and buf is left as it was.
		if (!e) {
			*err = EIO;
			return -1;
		}
		return e->ioctl(handle, code, arg, buf, size, err);
	}
	ssize_t write(uint32_t handle, const void *buf, size_t len, int *err) override
	{
		auto e = registry().active();
		if (!e) {
			*err = EIO;
			return -1;
		}
		return ssize_t(e->write(handle, buf, len, err));
	}
	int wait_fault(uint32_t handle) override
	{
		auto e = registry().active();
		// 0 means no fault, so without an engine the wait simply goes ahead.
		return e ? e->wait_fault(handle) : 0;
	}
};

} // namespace

Backend *backend()
{
	// Never null here; the absence of a Simulator shows up in open() as -ENOENT instead.
	static Inproc b;
	return &b;
}

// The engine is fully built before the lock is taken and becomes active once appended. With A
// alive, creating B makes B active; destroying B makes A active again.
Simulator::Simulator(const Config &cfg) : engine_(std::make_shared<Engine>(cfg))
{
	auto &r = registry();
	std::lock_guard<std::mutex> l(r.mu);
	r.engines.push_back(engine_);
}

Simulator::~Simulator()
{
	auto &r = registry();
	std::lock_guard<std::mutex> l(r.mu);
	// Removes by identity, not from the back, so Simulators may be destroyed in any order: of A,
	// B, C, destroying B leaves C active. The member engine_ still holds its reference here and
	// drops it after the lock is released.
	r.engines.erase(std::remove(r.engines.begin(), r.engines.end(), engine_), r.engines.end());
}

const Config &Simulator::config() const
{
	return engine_->config();
}

void Simulator::fail_open(Node n, int err)
{
	engine_->fail_open(n, err);
}
void Simulator::fail_request(uint32_t code, int count)
{
	engine_->fail_request(code, count);
}
void Simulator::fail_write(Node n, int result, int count)
{
	engine_->fail_write(n, result, count);
}
void Simulator::fail_wait(Node n, int err, int count)
{
	engine_->fail_wait(n, err, count);
}
void Simulator::interrupt_wait(Node n, int count)
{
	// An interruption is an ordinary wait fault whose errno is EINTR, so it takes the same path as
	// fail_wait().
	engine_->fail_wait(n, EINTR, count);
}
void Simulator::fail_next_read(Node n, int err)
{
	engine_->fail_next_read(n, err);
}
void Simulator::exhaust_pool(bool on)
{
	engine_->exhaust_pool(on);
}
void Simulator::hang_up(Node n)
{
	engine_->hang_up(n);
}
void Simulator::clear_faults()
{
	engine_->clear_faults();
}

int Simulator::send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len)
{
	return engine_->send_buffer(n, port, msg_id, payload, len);
}
void Simulator::send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param)
{
	engine_->send_param(n, port, msg_id, param);
}
void Simulator::send_descriptor(Node n, const uint8_t bytes[8])
{
	engine_->send_descriptor(n, bytes);
}
void Simulator::send_raw(Node n, const void *bytes, size_t len)
{
	engine_->send_raw(n, bytes, len);
}
void Simulator::set_echo(Node n, bool on)
{
	engine_->set_echo(n, on);
}
void Simulator::set_console(bool on)
{
	engine_->set_console(on);
}
void Simulator::write_log(const std::string &text)
{
	engine_->write_log(text);
}
void Simulator::on_receive(std::function<void(const Descriptor &)> fn)
{
	engine_->set_responder(std::move(fn));
}

void Simulator::reset_records()
{
	engine_->reset_records();
}
Accounts Simulator::accounts() const
{
	return engine_->accounts();
}
std::vector<std::string> Simulator::exit_violations() const
{
	return engine_->exit_violations();
}
std::vector<Request> Simulator::requests() const
{
	return engine_->requests();
}
std::vector<Request> Simulator::requests(uint32_t code) const
{
	return engine_->requests(code);
}
std::vector<Descriptor> Simulator::descriptors() const
{
	return engine_->descriptors();
}
std::vector<Descriptor> Simulator::received(Node n) const
{
	return engine_->received(n);
}
bool Simulator::wait_received(Node n, size_t count, std::chrono::milliseconds timeout) const
{
	return engine_->wait_received(n, count, timeout);
}
int Simulator::open_count(Node n) const
{
	return engine_->open_count(n);
}
uint8_t *Simulator::memory(uint32_t paddr)
{
	return engine_->memory(paddr);
}
uint8_t *Simulator::pool_at(uint32_t pos)
{
	return engine_->pool_at(pos);
}
std::string Simulator::console_text() const
{
	return engine_->console_text();
}
std::vector<std::string> Simulator::console_lines() const
{
	return engine_->console_lines();
}
Engine &Simulator::engine()
{
	// The reference does not extend the engine's life; it must not be used after this Simulator is
	// gone.
	return *engine_;
}

} // namespace ipcmsim
