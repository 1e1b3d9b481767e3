// SPDX-License-Identifier: MIT
//
// The companion core: takes the descriptors the program writes (checking
// buffer messages against the pool, returning the buffers it does not echo),
// its echo and the corruption of echoed messages, its console on port 2 of
// /dev/ipcm_anon, the scripted sends and the text of its log buffer. It
// reaches the pool only through Pool's interface and the program only
// through the Carrier. No lock of its own: the engine calls it under the
// engine's lock.
#ifndef IPCM_SIM_ENGINE_COMPANION_HPP
#define IPCM_SIM_ENGINE_COMPANION_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/pool.hpp"
#include "engine/window.hpp"
#include "ipcmsim/simulator.hpp"

namespace ipcmsim
{

// Called for every descriptor the program writes, after the companion core
// has handled it and with no lock held; may send through the simulator.
using Responder = std::function<void(const Descriptor &)>;

// What the companion core needs of the driver: to log a descriptor as it
// crosses (in the order of everything the driver logs), and to put bytes on
// a node for the program to read (and to know when it has read it).
class Carrier
{
public:
	virtual const Descriptor &record(Node n, bool to_rtos, const uint8_t bytes[8],
	                                 bool flushed) = 0;
	// A descriptor is the one recorded last (which the carrier may then
	// give away).
	virtual void deliver(Node n, const void *bytes, size_t len, bool descriptor) = 0;

protected:
	~Carrier() = default;
};

class Companion
{
public:
	Companion(const Config &cfg, Pool &pool, const Window &window, Carrier &carrier);

	// A descriptor the program wrote on node n: logged (into *out when there
	// is a responder), shown on the console, echoed or its buffer returned.
	// The responder to call.
	Responder take(Node n, const uint8_t bytes[8], Descriptor *out);

	int send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len,
	                uint16_t reserved = 0);
	void send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param);
	void send_descriptor(Node n, const uint8_t bytes[8]);
	void send_raw(Node n, const void *bytes, size_t len);
	void set_echo(Node n, bool on) { echo_[int(n)] = on; }
	void corrupt_echo(bool param, int nth);
	void set_console(bool on) { console_ = on; }
	void write_log(const std::string &text);
	void set_responder(Responder r) { responder_ = std::move(r); }
	void set_console_sink(std::function<void(const std::string &)> s) { sink_ = std::move(s); }

	const std::vector<std::string> &console_lines() const { return console_lines_; }
	void reset_records()
	{
		console_lines_.clear();
		console_partial_.clear();
	}

private:
	void console_payload(const uint8_t *p, size_t len);
	// Shown to the sink; kept up to the record limit.
	void console_line(std::string line);
	void echo(Node n, const Descriptor &d);

	const Config &cfg_;
	Pool &pool_;
	const Window &window_;
	Carrier &carrier_;

	bool echo_[node_count] = {};
	int corrupt_nth_[2] = {}; // [0] buffer, [1] parameter; 0 = none
	int echoed_[2] = {};
	bool console_;
	std::vector<std::string> console_lines_;
	std::string console_partial_;
	std::function<void(const std::string &)> sink_;
	Responder responder_;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_COMPANION_HPP
