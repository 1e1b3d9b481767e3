// SPDX-License-Identifier: MIT
//
// The simulated driver, independent of how a program's calls reach it
// (in-process through the interposer, or over a control socket from a
// preloaded interposer): the nodes the program opens, its writes and
// requests, the faults planned for them, and the logs of everything that
// crossed. The memory window, the pool, the fault plan and the companion
// core are its parts; the one lock mu_ guards the engine's own members and
// every part but the window (fixed after construction); the compiler checks
// it (IPCM_GUARDED_BY); catch_up_mu_, taken before it, only guards the
// catch-up hook (set_catch_up). The pump thread, which moves what did not fit into
// a node's socket, runs from construction to destruction.
//
// Every driver node a program opens is one end of a SOCK_SEQPACKET socket
// pair; the engine keeps the other end and sends descriptors into it, so
// readiness for poll/select and 8-byte reads are native. Writes and requests
// arrive here as calls. /dev/mem is one memfd covering the physical window.
#ifndef IPCM_SIM_ENGINE_ENGINE_HPP
#define IPCM_SIM_ENGINE_ENGINE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/answered.hpp"
#include "engine/companion.hpp"
#include "engine/fault_plan.hpp"
#include "engine/node_signals.hpp"
#include "engine/pool.hpp"
#include "engine/window.hpp"
#include "ipcmsim/simulator.hpp"
#include "thread_annotations.hpp"

namespace ipcmsim
{

class Engine final : private Carrier
{
public:
	// signals outlives the engine.
	Engine(const Config &cfg, const NodeSignals &signals);
	~Engine();
	Engine(const Engine &) = delete;
	Engine &operator=(const Engine &) = delete;

	const Config &config() const { return cfg_; }

	// ---- The program's calls. Handles are never 0 and never reused.
	// Open a node: the handle, or -errno. *app_fd receives the program's
	// descriptor (a socket, or a new descriptor of the memory file); the
	// caller owns it. flags are the open flags (O_NONBLOCK, O_CLOEXEC).
	int open_node(Node n, int flags, int *app_fd);
	// A descriptor on the handle's open file was closed: the node is
	// released (true) once no descriptor of any process is left on it, as
	// the kernel runs a driver's release; a copy made by dup or inherited
	// across fork keeps it open. The memory device's handles go at once.
	bool close_node(uint32_t handle);
	// The node whose open file (still open) has the program's end of a
	// socket with this inode, with *handle set: for a descriptor a program
	// inherited across exec. -1 when none has.
	int identify(uint64_t ino, uint32_t *handle) const;
	// Held across fork() by the forking thread (the in-process form), so
	// that the child finds the engine unlocked and consistent. A thread
	// sending the outbox meanwhile stays the parent's: in the child, what
	// is left in the outbox is sent by the next write.
	void lock_for_fork() IPCM_ACQUIRE(mu_) { mu_.lock(); }
	void unlock_after_fork(bool child) IPCM_RELEASE(mu_);
	// A request: result (-1 with *err set on failure). buf holds `size`
	// bytes, the argument's in-part on entry and its out-part on return.
	int ioctl(uint32_t handle, uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err);
	int64_t write(uint32_t handle, const void *buf, size_t len, int *err);
	// The same after the answers of the lessee's thread (see answered()),
	// under one lock: in-process, what a thread answered itself goes with
	// its next write.
	int64_t write(uint32_t handle, const void *buf, size_t len, int *err, uint32_t lessee,
	              const Answered *a, uint32_t n)
	{
		return write_to(handle, buf, len, err, false, lessee, a, n);
	}
	// A write of 8 bytes that the program's side has answered already (it
	// returned 8 there): taken as write() takes it, also when the handle
	// has been released since (the process wrote it, then closed its
	// descriptors or ended, before it was read here). One refused all the
	// same is kept for exit_violations().
	void post(uint32_t handle, const uint8_t bytes[8]);
	// The pool's unit (the buffer alignment) and the bytes its buffers may
	// cover from position 0.
	uint32_t pool_unit() const { return cfg_.buffer_align ? cfg_.buffer_align : 1; }
	uint32_t pool_limit() const;
	// ---- Leases of pool buffers to a program's interposer, which hands
	// them out itself (see Pool::lease): `lessee` is one of the program's
	// connections (new_lessee()), `tag` one of its threads.
	uint32_t new_lessee();
	// A buffer request on the core node (handle) answered by the engine,
	// as ioctl() answers IPCM_IOC_GET_BUFF, and on success up to `max`
	// more buffers of the same size leased to the lessee's thread, in at
	// most max_runs runs into runs (see Pool::lease; *leased: how many).
	int take(uint32_t handle, uint32_t lessee, uint32_t tag, uint32_t size, uint32_t max,
	         uint32_t *runs, uint32_t max_runs, uint32_t *leased, int *err);
	// Pool requests on the core node that the lessee's interposer
	// answered itself, in the order it answered them: recorded as those
	// requests and taken to the accounts, which check them (a violation
	// for each the simulator would have refused). code 0: the end of the
	// lessee's thread w0, whose lease's rest goes back.
	// (see answered.hpp)
	using Answered = ipcmsim::Answered;
	void answered(uint32_t lessee, const Answered *a, uint32_t n);
	// Both, under one lock: the answers, then the write they came before.
	void post(uint32_t handle, const uint8_t bytes[8], uint32_t lessee, const Answered *a,
	          uint32_t n);
	// What the lessee's thread `tag` (every thread, for 0) holds of its
	// lease and has not taken goes back to the pool.
	void end_lease(uint32_t lessee, uint32_t tag = 0);
	// Before a wait on a descriptor of this handle: 0, or the errno with
	// which the wait fails.
	int wait_fault(uint32_t handle);
	// Whether a wait fault was ever planned: until then no wait can fail
	// and no wake packet is on any socket.
	bool waits_faulted() const { return waits_faulted_.load(std::memory_order_acquire); }
	// The program has read `packets` more packets from this handle's
	// socket: the descriptors among them are delivered. `stamps`, when
	// given, holds one word a packet: when it was taken (CLOCK_MONOTONIC
	// nanoseconds, 0: not known) with bit 0 set when the library's uninit
	// drain took it (dropped, not delivered). How many of them the engine
	// had sent and had not seen taken yet.
	uint32_t taken(uint32_t handle, uint32_t packets, const uint64_t *stamps = nullptr);
	// Whether a request, bad-position or no-buffers fault was ever planned:
	// until then a transport may answer the pool's requests without the
	// engine (see answered()).
	bool requests_faulted() const { return requests_faulted_.load(std::memory_order_acquire); }
	// A number no other engine of this process has had.
	uint64_t id() const { return id_; }

	// ---- Faults: any kind of the fault table (see Simulator::fail).
	void fail(Fault kind, uint32_t target, int value, int count);
	// The driver's side of every open descriptor of n goes away.
	void hang_up(Node n);
	void clear_faults();
	// Whether a fault of this kind is planned for node n now (for a
	// request or a bad position: for any request of the core node).
	bool planned(Fault kind, Node n) const;
	// Told (under the engine's lock) of every write or wait fault planned
	// from now on, and of every request or bad-position fault (as on the
	// core node): what a transport that decides writes, waits and pool
	// requests without the engine needs to know.
	void set_plan_observer(std::function<void(Fault, Node)> fn);
	// What a program served from another process has done without asking
	// (the packets it read, counted on its side in shared memory) is
	// brought in by fn, which calls taken(): every inspection below calls
	// it first, outside the lock, so that an answer reflects what the
	// program has done up to the moment it is asked, reads included.
	// nullptr for none; it returns once a call in progress has ended.
	void set_catch_up(std::function<void()> fn);

	// ---- The companion core, under the lock. fn must not call the
	// engine, except a Responder that it returns (called unlocked).
	template <class Fn> auto companion(Fn fn)
	{
		ipcm_sync::Lock l(mu_);
		return fn(companion_);
	}
	// Every descriptor that crosses, as it crosses (under the engine's
	// lock: the sink must not call the engine).
	void set_trace_sink(std::function<void(const Descriptor &)> sink);

	// ---- Inspection.
	Accounts accounts() const;
	std::vector<std::string> exit_violations() const;
	// Forgets the requests, descriptors, pool counters, violations and
	// console lines recorded so far; held buffers stay held, and what the
	// program has still to read is settled when it reads it.
	void reset_records();
	std::vector<Request> requests() const;
	std::vector<Request> requests(uint32_t code) const;
	std::vector<Descriptor> descriptors() const;
	std::vector<Descriptor> received(Node n) const;
	uint64_t received_count(Node n) const;
	bool wait_received(Node n, size_t count, std::chrono::milliseconds timeout) const;
	int open_count(Node n) const;
	std::vector<std::string> console_lines() const;
	const Window &window() const { return window_; }

private:
	// Each packet put on a node's socket, until the program reads it: the
	// descriptor it carries (seq 0 for another packet: a fault, a wake).
	// What is settled when it is read (the buffer handed over, the trace)
	// comes from here, not from the records.
	using Sent = Descriptor;
	struct Handle {
		Node node;
		int peer = -1;    // engine's end of the socket pair (not for mem)
		uint64_t ino = 0; // the program's end's inode
		std::deque<std::vector<uint8_t>> backlog; // packets not yet taken by the socket
		std::deque<Sent> unread;                  // packets sent, in order, not yet read
	};
	// answers: `count` of them (for `lessee`) taken first, under the same
	// lock.
	int64_t write_to(uint32_t handle, const void *buf, size_t len, int *err, bool posted,
	                 uint32_t lessee = 0, const Answered *answers = nullptr, uint32_t count = 0)
	    IPCM_EXCLUDES(mu_);
	void take_answered(uint32_t lessee, const Answered *a, uint32_t n) IPCM_REQUIRES(mu_);
	uint32_t taken_locked(uint32_t handle, uint32_t packets, const uint64_t *stamps)
	    IPCM_REQUIRES(mu_);
	void send_packet(Handle &h, uint32_t id, std::vector<uint8_t> pkt, Sent what)
	    IPCM_REQUIRES(mu_);
	// Sends what is in the outbox, giving mu_ back meanwhile, unless another
	// thread is sending it (see outbox_).
	void send_outbox() IPCM_REQUIRES(mu_);
	// The end of the engine's side of a socket: closed at once, or by the
	// thread sending the outbox (which may be sending to it) when it is done.
	void close_peer(int peer) IPCM_REQUIRES(mu_);
	// Releases the handles whose open file has no descriptor left.
	void release_closed() IPCM_REQUIRES(mu_);
	void release(std::map<uint32_t, Handle>::iterator it) IPCM_REQUIRES(mu_);

	// Carrier: for the companion core, which the engine calls under mu_.
	const Descriptor &record(Node n, bool to_rtos, const uint8_t bytes[8],
	                         bool flushed) override IPCM_REQUIRES(mu_);
	void deliver(Node n, const void *bytes, size_t len, bool descriptor) override
	    IPCM_REQUIRES(mu_);

	uint64_t next_seq() IPCM_REQUIRES(mu_) { return ++seq_; }
	void log(Node n, Request::Kind k, uint32_t code, uint32_t arg, uint32_t arg2,
	         int64_t result) IPCM_REQUIRES(mu_);
	void catch_up() const IPCM_EXCLUDES(mu_);
	static inline std::atomic<uint64_t> ids_{0};
	const uint64_t id_ = ids_.fetch_add(1, std::memory_order_relaxed) + 1;
	void pump(std::stop_token stop) IPCM_EXCLUDES(mu_);
	int core_request(uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err)
	    IPCM_REQUIRES(mu_);
	int sys_request(uint32_t code, void *buf, uint32_t size, int *err) IPCM_REQUIRES(mu_);

	const Config cfg_;
	const NodeSignals &signals_;
	const Window window_;

	mutable ipcm_sync::Mutex mu_{ipcm_sync::Spinning{}};
	// Taken before mu_ (fn takes it), never under it.
	mutable ipcm_sync::Mutex catch_up_mu_;
	std::function<void()> catch_up_ IPCM_GUARDED_BY(catch_up_mu_);
	mutable ipcm_sync::CondVar recv_cv_;
	Pool pool_ IPCM_GUARDED_BY(mu_);
	FaultPlan faults_ IPCM_GUARDED_BY(mu_);
	Companion companion_ IPCM_GUARDED_BY(mu_);
	uint64_t seq_ IPCM_GUARDED_BY(mu_) = 0;
	std::map<uint32_t, Handle> handles_ IPCM_GUARDED_BY(mu_);
	// No open node: what waits for the next open.
	std::deque<std::pair<std::vector<uint8_t>, Sent>> pending_[node_count] IPCM_GUARDED_BY(mu_);
	// The records: the first cfg_.record_limit of each since the reset,
	// in the order of seq; the counters count every one.
	std::vector<Request> requests_ IPCM_GUARDED_BY(mu_);
	uint32_t lessees_ IPCM_GUARDED_BY(mu_) = 0;
	std::deque<Descriptor> descriptors_ IPCM_GUARDED_BY(mu_); // in the order of seq
	// Written by the program, by node.
	uint64_t received_[node_count] IPCM_GUARDED_BY(mu_) = {};
	Descriptor last_ IPCM_GUARDED_BY(mu_){}; // the descriptor recorded last
	// Handed out by a fault, not returned yet.
	std::vector<uint32_t> bad_positions_ IPCM_GUARDED_BY(mu_);
	std::function<void(const Descriptor &)> trace_sink_ IPCM_GUARDED_BY(mu_);
	std::function<void(Fault, Node)> plan_observer_ IPCM_GUARDED_BY(mu_);
	// Posted writes refused: the first of them, and their count.
	static constexpr size_t refused_posts_shown = 20;
	std::vector<std::string> refused_post_lines_ IPCM_GUARDED_BY(mu_);
	size_t refused_posts_ IPCM_GUARDED_BY(mu_) = 0;

	// A program's write is answered under mu_, and the packets it puts on
	// sockets (the companion core's echo) are sent after mu_ is given back,
	// so that the program's threads never wait for the lock across a send
	// (nor a thread woken by it for the thread that woke it). They wait in
	// the outbox, in the order they were put there; one thread at a time
	// (`sending_`) takes them out and sends them, until none is left. Each
	// handle's packets keep their order: while the outbox is being sent,
	// every packet goes through it; one that a socket cannot take goes to
	// its handle's backlog with every later one of that handle. Peers are
	// not closed while the outbox is being sent (closing_).
	struct Outgoing {
		uint32_t handle;
		int peer;
		std::vector<uint8_t> pkt;
	};
	std::vector<Outgoing> outbox_ IPCM_GUARDED_BY(mu_);
	std::vector<Outgoing> sending_batch_;         // the sending thread's; kept for its room
	bool deferring_ IPCM_GUARDED_BY(mu_) = false; // a write puts its packets in the outbox
	bool sending_ IPCM_GUARDED_BY(mu_) = false;
	std::vector<int> closing_ IPCM_GUARDED_BY(mu_);
	// Set, and never cleared, under mu_ before the first wait fault is
	// planned and its wake packets are sent.
	std::atomic<bool> waits_faulted_{false}, requests_faulted_{false};
	// Packets put on a backlog, counted under mu_: what the pump waits for.
	std::atomic<uint64_t> backlogged_{0};
	ipcm_sync::StopCondVar pump_cv_;
	// Counted down once the pump runs: the constructor returns after its
	// start, so that nothing of a thread's start (a sanitizer's look at the
	// process) overlaps what the engine's user does.
	std::latch pump_started_{1};
	// Last, so that it starts when everything else is there.
	std::jthread pump_;
};

// The engine of the newest Simulator alive in this process, or null, for
// the length of one device call: what the in-process form serves the device
// calls from. Found without a lock; a Simulator's destructor waits for the
// calls that may have found its engine.
class ActiveEngine
{
public:
	ActiveEngine();
	~ActiveEngine();
	ActiveEngine(const ActiveEngine &) = delete;
	ActiveEngine &operator=(const ActiveEngine &) = delete;
	explicit operator bool() const { return engine_ != nullptr; }
	Engine *operator->() const { return engine_; }
	Engine &operator*() const { return *engine_; }

private:
	Engine *engine_;
	unsigned slot_; // the count of calls this one is in
};

} // namespace ipcmsim

#endif // IPCM_SIM_ENGINE_ENGINE_HPP
