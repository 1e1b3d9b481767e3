// SPDX-License-Identifier: MIT
//
// The simulated driver, buffer pool and companion core, independent of how
// a program's calls reach it (in-process through the interposer, or over a
// control socket from a preloaded interposer).
//
// Every driver node a program opens is one end of a SOCK_SEQPACKET socket
// pair; the engine keeps the other end and sends descriptors into it, so
// readiness for poll/select and 8-byte reads are native. Writes and requests
// arrive here as calls. /dev/mem is one memfd covering the physical window.
#ifndef IPCM_SIM_ENGINE_HPP
#define IPCM_SIM_ENGINE_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipcm_sim.hpp"

namespace ipcmsim
{

constexpr int node_count = 5;
constexpr uint32_t pos_limit = 1u << 20; // positions fit in 20 bits
constexpr uint32_t len_max = 0xfffu;     // lengths in 12 bits

// Node of a device path ("/dev/ipcm_anon" ...), or -1 for any other path.
int node_of_path(const char *path);
const char *node_path(Node n);

// A read of this packet on a device descriptor fails with the errno in it.
constexpr char fault_magic[8] = {'I', 'P', 'C', 'M', 'S', 'I', 'M', 'F'};
// Sent when a wait fault is injected, so that a wait already blocked ends and
// sees the fault; the interposer takes it off the descriptor unread.
constexpr char wake_magic[8] = {'I', 'P', 'C', 'M', 'S', 'I', 'M', 'W'};
struct FaultPacket {
	char magic[8];
	int32_t result;
	int32_t err;
};
static_assert(sizeof(FaultPacket) == 16, "fault packet is 16 bytes");

// Called for every descriptor the program writes, after the companion core
// has handled it and with no lock held; may call the engine's send_*.
using Responder = std::function<void(const Descriptor &)>;

class Engine
{
public:
	explicit Engine(const Config &cfg);
	~Engine();
	Engine(const Engine &) = delete;
	Engine &operator=(const Engine &) = delete;

	const Config &config() const { return cfg_; }

	// ---- The program's calls. Handles are never 0 and never reused.
	// Open a node: the handle, or -errno. *app_fd receives the program's
	// descriptor (a socket, or a new descriptor of the memory file); the
	// caller owns it. flags are the open flags (O_NONBLOCK, O_CLOEXEC).
	int open_node(Node n, int flags, int *app_fd);
	void close_node(uint32_t handle);
	// A request: result (-1 with *err set on failure). buf holds `size`
	// bytes, the argument's in-part on entry and its out-part on return.
	int ioctl(uint32_t handle, uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err);
	int64_t write(uint32_t handle, const void *buf, size_t len, int *err);
	// Before a wait on a descriptor of this handle: 0, or the errno with
	// which the wait fails.
	int wait_fault(uint32_t handle);
	// Node of an open handle, or -1.
	int node_of(uint32_t handle) const;

	// ---- Faults.
	void fail_open(Node n, int err);
	void fail_request(uint32_t code, int count);
	void fail_write(Node n, int result, int count);
	void fail_wait(Node n, int err, int count);
	void fail_next_read(Node n, int err);
	void exhaust_pool(bool on);
	void hang_up(Node n);
	void clear_faults();

	// ---- The companion core.
	int send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len);
	void send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param);
	void send_descriptor(Node n, const uint8_t bytes[8]);
	void send_raw(Node n, const void *bytes, size_t len);
	void set_echo(Node n, bool on);
	// Corrupt the nth (from 1) parameter or buffer message that the echo
	// sends back: param + 1, or the first payload byte inverted.
	void corrupt_echo(bool param, int nth);
	void set_console(bool on);
	void write_log(const std::string &text);
	void set_responder(Responder r);
	// Each complete console line, as it arrives (without its newline).
	void set_console_sink(std::function<void(const std::string &)> sink);
	// Every descriptor that crosses, as it crosses (under the engine's
	// lock: the sink must not call the engine).
	void set_trace_sink(std::function<void(const Descriptor &)> sink);

	void reset_records();

	// ---- Inspection.
	Accounts accounts() const;
	// The accounts' violations plus one line per buffer still held.
	std::vector<std::string> exit_violations() const;
	std::vector<Request> requests() const;
	std::vector<Request> requests(uint32_t code) const;
	std::vector<Descriptor> descriptors() const;
	std::vector<Descriptor> received(Node n) const;
	bool wait_received(Node n, size_t count, std::chrono::milliseconds timeout) const;
	int open_count(Node n) const;
	uint8_t *memory(uint32_t paddr);
	uint8_t *pool_at(uint32_t pos);
	std::string console_text() const;
	std::vector<std::string> console_lines() const;
	// The memory file (for a server that passes it on).
	int memfd() const { return memfd_; }

private:
	struct Handle {
		Node node;
		int peer = -1; // engine's end of the socket pair (not for mem)
		std::deque<std::vector<uint8_t>> backlog; // packets not yet taken by the socket
	};
	struct Held {
		uint32_t size;
		bool by_program;
		std::vector<std::pair<uint32_t, uint32_t>> flushed; // [begin, end)
	};
	struct Region {
		uint64_t start, len;
		uint8_t *p;
	};
	struct Fault {
		int value = 0;
		int count = 0; // 0 = none, < 0 = forever
		bool take(int *v);
	};

	uint64_t next_seq() { return ++seq_; }
	void log(Node n, Request::Kind k, uint32_t code, uint32_t arg, uint32_t arg2,
	         int64_t result);
	int64_t pool_limit() const;
	int alloc(uint32_t size, bool by_program);
	int release(uint32_t pos, const char *who);
	void cache(uint32_t pos, uint32_t len, bool flush);
	std::map<uint32_t, Held>::iterator find_held(uint32_t pos, uint32_t len);
	void deliver(Node n, const void *bytes, size_t len);
	void send_packet(Handle &h, std::vector<uint8_t> pkt);
	void record(Node n, bool to_rtos, const uint8_t bytes[8], bool flushed);
	Responder receive(Node n, const uint8_t bytes[8], Descriptor *out);
	void console_payload(const uint8_t *p, size_t len);
	void pump();
	int core_request(uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err);
	int sys_request(uint32_t code, void *buf, uint32_t size, int *err);

	const Config cfg_;
	mutable std::mutex mu_;
	mutable std::condition_variable recv_cv_;
	uint64_t seq_ = 0;

	int memfd_ = -1;
	std::vector<Region> regions_;

	std::map<uint32_t, Handle> handles_;
	std::deque<std::vector<uint8_t>> pending_[node_count]; // sent while no open node

	std::map<uint32_t, Held> held_;
	std::map<uint32_t, bool> released_; // returned and not taken since
	uint64_t taken_ = 0, returned_ = 0;
	std::vector<std::string> violations_;
	bool exhausted_ = false;

	Fault open_fault_[node_count];
	std::map<uint32_t, Fault> request_fault_;
	Fault write_fault_[node_count];
	Fault wait_fault_[node_count];
	bool echo_[node_count] = {};
	int corrupt_nth_[2] = {}; // [0] buffer, [1] parameter; 0 = none
	int echoed_[2] = {};
	bool console_;

	std::vector<Request> requests_;
	std::vector<Descriptor> descriptors_;
	std::vector<std::string> console_lines_;
	std::string console_partial_;

	Responder responder_;
	std::function<void(const std::string &)> console_sink_;
	std::function<void(const Descriptor &)> trace_sink_;

	std::thread pump_;
	std::condition_variable pump_cv_;
	bool stopping_ = false;
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_HPP
