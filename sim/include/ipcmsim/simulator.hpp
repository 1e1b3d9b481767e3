// SPDX-License-Identifier: MIT
//
// ipcmsim: a simulated IPCM driver and companion core for programs that run
// without the hardware.
//
// Linked into a program (the target ipcm_sim_inproc), the simulator takes
// over the device calls of that process: open/close/ioctl/read/write/poll on
// /dev/ipcm_core, /dev/ipcm, /dev/ipcm_sys, /dev/ipcm_anon and /dev/mem are
// served by the one active Simulator (the newest alive); every other path
// and descriptor goes to the C library unchanged. Without an active
// Simulator the device paths fail to open with ENOENT, as on a machine
// without the driver. The ipcm_sim runner serves unmodified programs with
// the same Simulator.
//
// Example (compiled by the test suite as it stands between the markers):
// BEGIN EXAMPLE
//   #include "ipcm.h"
//   #include "ipcmsim/simulator.hpp"
//
//   int example()
//   {
//   	ipcmsim::Simulator sim(ipcmsim::Config().offset(0x40).align(128));
//   	sim.fail_open(ipcmsim::Node::mem); // inject a fault
//   	int ret = ipcm_port_common_init(); // fails: no /dev/mem
//   	sim.clear_faults();
//   	return ret < 0 && sim.accounts().violations.empty() ? 0 : 1;
//   }
// END EXAMPLE
#ifndef IPCM_SIM_HPP
#define IPCM_SIM_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipcmsim/faults.hpp"
#include "ipcmsim/nodes.hpp"

namespace ipcmsim
{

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
	// Records kept for inspection (requests, descriptors, console lines,
	// violations): the first record_limit of each since the last reset;
	// the counters count them all. A long run keeps few.
	size_t record_limit = SIZE_MAX;
	// The descriptors kept are the latest record_limit instead of the
	// first (for a client that asks what crossed lately, all run long).
	bool records_latest = false;
	// A device of physical memory to map the layout from (/dev/mem, where
	// a kernel serves the program's nodes and its memory is real), or ""
	// for a sparse memory file of the simulator's own.
	std::string memory_device;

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
	Config &records(size_t limit)
	{
		record_limit = limit;
		return *this;
	}
	Config &align(uint32_t a)
	{
		buffer_align = a;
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
	Config &memory(std::string device)
	{
		memory_device = std::move(device);
		return *this;
	}
};

constexpr uint32_t pos_limit = 1u << 20; // descriptor positions fit in 20 bits
constexpr uint32_t len_max = 0xfffu;     // payload lengths in 12 bits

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
	// Sent to the program: it has read it (until then it is only queued).
	bool delivered = false;
	// Sent to the program: the library's uninit drain took it off the queue;
	// the program never saw it (delivered stays false).
	bool dropped = false;
	// Delivered or dropped: when it was taken off the queue, in nanoseconds
	// of the steady clock (CLOCK_MONOTONIC); 0 when not known.
	uint64_t taken_ns = 0;

	// The fields, read by the descriptor decoder the capture and the
	// tools share.
	uint8_t port() const;
	uint8_t msg_id() const;
	bool is_param() const;
	uint32_t word() const; // bytes 4-7, little-endian
	uint32_t pos() const;
	uint32_t len() const;
};

// The pool's accounts.
struct Accounts {
	struct Held {
		uint32_t pos;
		uint32_t size;
		bool by_program; // false: taken by the companion core
		bool queued;     // sent to the program, which has not read its descriptor
	};
	std::vector<Held> held;              // buffers taken and not returned
	std::vector<std::string> violations; // one readable line each
	uint64_t taken = 0, returned = 0;
};

class Scenario;

class Simulator
{
public:
	explicit Simulator(const Config &cfg = Config());
	~Simulator();
	Simulator(const Simulator &) = delete;
	Simulator &operator=(const Simulator &) = delete;

	const Config &config() const;

	// ---- Fault injection; each holds until cleared, count < 0 = forever.
	// Any kind of the fault table (faults.hpp): target is the node (as an
	// int) or the request code, 0 for the faults aimed at no target.
	void fail(Fault kind, uint32_t target, int value, int count);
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
	// Take a pool buffer, write the payload into it and send its descriptor
	// (bytes 2-3 `reserved`, little-endian). Returns the position, or -1
	// when the pool has no buffer.
	int send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len,
	                uint16_t reserved = 0);
	void send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param);
	void send_descriptor(Node n, const uint8_t bytes[8]); // as given, no accounting
	void send_raw(Node n, const void *bytes, size_t len); // a short or odd read
	void set_echo(Node n, bool on);
	// Corrupt the nth (from 1) parameter or buffer message that the echo
	// sends back: param + 1, or the first payload byte inverted.
	void corrupt_echo(bool param, int nth);
	void set_console(bool on);
	// Text of the companion core's log buffer at log_addr.
	void write_log(const std::string &text);
	// Called on the writer's thread for every descriptor the program
	// writes, after the companion core took it; may send descriptors.
	void on_receive(std::function<void(const Descriptor &)> fn);
	// Plays `scenario` (which must outlive the play): its start() now, its
	// on_receive() for every descriptor the program writes (in place of
	// on_receive's function).
	void play(Scenario &scenario);

	// ---- Output as it happens.
	// Each complete console line, as it arrives (without its newline).
	void on_console_line(std::function<void(const std::string &)> fn);
	// Every descriptor that crosses, as it crosses; one sent to the program
	// again when the program reads it (delivered set) or the library's
	// uninit drain takes it unseen (dropped set). Called under the
	// simulator's lock: the function must not call the Simulator.
	void on_trace(std::function<void(const Descriptor &)> fn);

	// Forget what was recorded so far (requests, descriptors, violations,
	// the pool's counters, console lines), for a long-running test that
	// checks one stretch at a time; buffers held stay held.
	void reset_records();

	// ---- Inspection.
	Accounts accounts() const;
	// The violations plus one "held at exit" line per buffer still held
	// (not those queued for the program and never read: see accounts()).
	std::vector<std::string> exit_violations() const;
	std::vector<Request> requests() const;
	std::vector<Request> requests(uint32_t code) const;
	std::vector<Descriptor> descriptors() const;    // both directions
	std::vector<Descriptor> received(Node n) const; // program -> companion
	// Descriptors the program wrote on n since the last reset, kept or not.
	uint64_t received_count(Node n) const;
	// Wait until the companion core has received `count` descriptors on `n`.
	bool
	wait_received(Node n, size_t count,
	              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
	int open_count(Node n) const;                   // program's open descriptors of n
	uint8_t *memory(uint32_t paddr);                // the simulator's own view of the window
	uint8_t *pool_at(uint32_t pos);                 // same, at a pool position
	std::string console_text() const;               // lines shown by the console on port 2
	std::vector<std::string> console_lines() const; // the same, one per line

	// ---- Another process's program (the preloaded interposer).
	// Answers the device calls that arrive on the control socket ctl_fd
	// (and on the sockets handed out from it to forked children) until the
	// program side has closed every one. Closes ctl_fd. 0, or -errno when
	// ctl_fd is not usable.
	int serve(int ctl_fd);
	// Serves the programs that reach the driver's twin in the kernel
	// (ipcm_sim --kernel) through its server node twin_fd, until stop_fd
	// (an eventfd, say) is readable; open_files, when given, is told how
	// many of the twin's open files the engine serves after each open and
	// release. Closes twin_fd. 0, or -errno when twin_fd is not usable.
	int serve_kernel(int twin_fd, int stop_fd, const std::function<void(int)> &open_files = {});

	static constexpr int ENOENT_VALUE = 2;

	struct Impl;

private:
	std::shared_ptr<Impl> impl_;
};

// What the companion core plays for a program: started once, then told of
// every descriptor the program writes (on the writer's thread, no lock
// held: it may send through the Simulator), and asked for its findings at
// the end.
class Scenario
{
public:
	virtual ~Scenario() = default;
	virtual void start(Simulator &sim) = 0;
	virtual void on_receive(Simulator &sim, const Descriptor &d) = 0;
	// Summary lines for the report, and what went wrong as violations.
	virtual void finish(std::vector<std::string> &summary,
	                    std::vector<std::string> &violations) = 0;
	// While the program runs: empty while the scenario still has something
	// to play; once it has sent all it will and still waits for the
	// program, what it waits for and what came instead. It changes as the
	// program makes progress, so one that stays the same tells of a program
	// that stopped following the scenario. Asked from another thread.
	virtual std::string waiting_for() { return {}; }
};

} // namespace ipcmsim

#endif // IPCM_SIM_HPP
