// SPDX-License-Identifier: MIT
//
// ipcmsim: a simulated IPCM driver and companion core for programs that run
// without the hardware.
//
// Linked into a program (the target ipcm_sim_inproc), the simulator takes
// over the device calls of that process: open/close/ioctl/read/write/poll on
// /dev/ipcm_core, /dev/ipcm, /dev/ipcm_sys, /dev/ipcm_anon and /dev/mem are
// served by the one active Simulator; every other path and descriptor goes
// to the C library unchanged. Without an active Simulator the device paths
// fail to open with ENOENT, as on a machine without the driver.
//
//   ipcmsim::Simulator sim(ipcmsim::Config().pos_offset(0x40));
//   sim.fail_open(ipcmsim::Node::mem);
//   ... run library code ...
//   EXPECT_TRUE(sim.accounts().violations.empty());
//
// The same engine serves unmodified programs through the ipcm_sim runner.
#ifndef IPCM_SIM_HPP
#define IPCM_SIM_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipcmsim
{

// The device nodes the simulator serves.
enum class Node : uint8_t { core, msg, sys, anon, mem };
const char *node_name(Node n); // "ipcm_core", "ipcm", "ipcm_sys", "ipcm_anon", "mem"

// Memory layout and companion-core behaviour. Chainable setters.
struct Config {
	uint32_t rtos_addr = 0x9F000000u; // companion core's window (physical)
	uint32_t rtos_size = 0x00400000u;
	uint32_t pool_addr = 0x9F200000u; // buffer pool inside the window
	uint32_t pool_size = 0x00100000u;
	uint32_t pos_offset = 0x100u;    // pool position 0, from the pool's start
	uint32_t log_addr = 0x9F001000u; // companion core's log buffer (physical)
	uint32_t buffer_align = 64;      // alignment of every pool buffer position
	bool console = true;             // port 2 of the anonymous node is a console
	bool echo_anon = false;          // send back what arrives on /dev/ipcm_anon
	bool echo_msg = false;           // send back what arrives on /dev/ipcm

	Config &window(uint32_t addr, uint32_t size)
	{
		rtos_addr = addr;
		rtos_size = size;
		return *this;
	}
	Config &pool(uint32_t addr, uint32_t size)
	{
		pool_addr = addr;
		pool_size = size;
		return *this;
	}
	Config &offset(uint32_t off)
	{
		pos_offset = off;
		return *this;
	}
	Config &log_buffer(uint32_t addr)
	{
		log_addr = addr;
		return *this;
	}
	Config &with_console(bool on)
	{
		console = on;
		return *this;
	}
	Config &with_echo_anon(bool on)
	{
		echo_anon = on;
		return *this;
	}
	Config &with_echo_msg(bool on)
	{
		echo_msg = on;
		return *this;
	}
};

// One driver request or descriptor transfer, as the simulator saw it.
struct Request {
	Node node;
	enum Kind : uint8_t { open, close, ioctl, write, read_fault, wait_fault } kind;
	uint32_t code;  // ioctl request code (0 for the other kinds)
	uint32_t arg;   // by-value argument, or first word of an in-argument;
	                // write: bytes 0-3; open: the flags; faults: the errno
	uint32_t arg2;  // second word of an 8-byte in-argument (CacheRange len);
	                // write: bytes 4-7
	int64_t result; // what the caller got back
	uint64_t seq;   // global order of events
};

// A descriptor that crossed, in either direction.
struct Descriptor {
	Node node;
	bool to_rtos;                 // true: written by the program; false: sent to it
	uint8_t bytes[8];             // as on the wire
	std::vector<uint8_t> payload; // copy of a buffer message's payload
	bool flushed;                 // buffer message written by the program: payload was
	                              // flushed after the buffer was taken and before sending
	uint64_t seq;

	uint8_t port() const { return bytes[0]; }
	uint8_t msg_id() const { return bytes[1] & 0x7f; }
	bool is_param() const { return bytes[1] & 0x80; }
	uint32_t word() const; // bytes 4-7, little-endian
	uint32_t pos() const { return word() & 0xfffffu; }
	uint32_t len() const { return word() >> 20; }
};

// The pool's accounts.
struct Accounts {
	struct Held {
		uint32_t pos;
		uint32_t size;
		bool by_program; // false: taken by the companion core
	};
	std::vector<Held> held;              // buffers taken and not returned
	std::vector<std::string> violations; // one readable line each
	uint64_t taken = 0, returned = 0;
};

class Engine;

class Simulator
{
public:
	explicit Simulator(const Config &cfg = Config());
	~Simulator();
	Simulator(const Simulator &) = delete;
	Simulator &operator=(const Simulator &) = delete;

	const Config &config() const;

	// ---- Fault injection; each holds until cleared, count < 0 = forever.
	void fail_open(Node n, int err = ENOENT_VALUE);   // open fails, -1/errno
	void fail_request(uint32_t code, int count = -1); // ioctl gives -1
	void fail_write(Node n, int result = -1, int count = -1);
	void fail_wait(Node n, int err = 5 /* EIO */, int count = 1); // poll -1
	void interrupt_wait(Node n, int count = 1);                   // poll -1, EINTR
	void fail_next_read(Node n, int err = 5 /* EIO */);           // queued: read -1
	void exhaust_pool(bool on = true);                            // 0x4920 gives -1
	// The driver side of every open descriptor of n goes away: waits see a
	// hang-up and reads return 0, as when the driver is unloaded.
	void hang_up(Node n);
	void clear_faults();

	// ---- The companion core's side.
	// Take a pool buffer, write the payload into it and send its descriptor.
	// Returns the position, or -1 when the pool has no buffer.
	int send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len);
	void send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param);
	void send_descriptor(Node n, const uint8_t bytes[8]); // as given, no accounting
	void send_raw(Node n, const void *bytes, size_t len); // a short or odd read
	void set_echo(Node n, bool on);
	void set_console(bool on);
	// Text of the companion core's log buffer at log_addr.
	void write_log(const std::string &text);
	// Called on the writer's thread for every descriptor the program
	// writes, after the companion core took it; may send descriptors.
	void on_receive(std::function<void(const Descriptor &)> fn);

	// Forget what was recorded so far (requests, descriptors, violations,
	// the pool's counters, console lines), for a long-running test that
	// checks one stretch at a time; buffers held stay held.
	void reset_records();

	// ---- Inspection.
	Accounts accounts() const;
	// The violations plus one "held at exit" line per buffer still held.
	std::vector<std::string> exit_violations() const;
	std::vector<Request> requests() const;
	std::vector<Request> requests(uint32_t code) const;
	std::vector<Descriptor> descriptors() const;    // both directions
	std::vector<Descriptor> received(Node n) const; // program -> companion
	// Wait until the companion core has received `count` descriptors on `n`.
	bool
	wait_received(Node n, size_t count,
	              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
	int open_count(Node n) const;                   // program's open descriptors of n
	uint8_t *memory(uint32_t paddr);                // the simulator's own view of the window
	uint8_t *pool_at(uint32_t pos);                 // same, at a pool position
	std::string console_text() const;               // lines shown by the console on port 2
	std::vector<std::string> console_lines() const; // the same, one per line
	Engine &engine();                               // the simulator underneath

	static constexpr int ENOENT_VALUE = 2;

private:
	std::shared_ptr<Engine> engine_;
};

} // namespace ipcmsim

#endif // IPCM_SIM_HPP
