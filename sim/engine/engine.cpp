// SPDX-License-Identifier: MIT
//
// The simulated driver: the nodes, the program's calls and requests, the
// faults, the delivery of descriptors to the program and the logs.
#include "engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/fields.hpp"
#include "engine/util.hpp"
#include "ipcm_driver.h"

namespace ipcmsim
{

// The driver's paths, as the library opens them.
static_assert(std::string_view(node_path(Node::core)) == IPCM_DEV_CORE);
static_assert(std::string_view(node_path(Node::msg)) == IPCM_DEV_MSG);
static_assert(std::string_view(node_path(Node::sys)) == IPCM_DEV_SYS);
static_assert(std::string_view(node_path(Node::anon)) == IPCM_DEV_ANON);
static_assert(std::string_view(node_path(Node::mem)) == IPCM_DEV_MEM);

namespace
{

// A handle names its node in its top bits, so that a write that reaches
// the engine after the handle's release (posted by a process just before
// it ended, read after its last descriptor was closed) still finds its
// node. The rest counts from 1; with the node it stays below 2^29, as the
// interposer keeps a handle beside three bits of its own in 32.
constexpr int handle_node_shift = 26;
constexpr uint32_t handle_count_mask = (1u << handle_node_shift) - 1;
static_assert(node_count <= 8, "a handle is an int: three bits name the node");
std::atomic<uint32_t> next_handle{1};

uint32_t new_handle(Node n)
{
	// The counter runs on past the mask, so its low 26 bits come round to 0 once in 2^26 calls;
	// that value is skipped, as node value 0 with count 0 would give handle 0. Node value 1 with
	// count 5 gives 67108864 + 5 = 67108869.
	uint32_t c;
	do
		c = next_handle.fetch_add(1, std::memory_order_relaxed) & handle_count_mask;
	while (c == 0);
	return c | uint32_t(n) << handle_node_shift;
}

// The node of a handle handed out earlier, or false for one never handed
// out (once the count has come round, any with a count).
bool issued_node(uint32_t handle, Node *n)
{
	// The shift leaves six bits, 0 to 63, so the node part is checked against node_count before it
	// is turned into a Node.
	const uint32_t c = handle & handle_count_mask, node = handle >> handle_node_shift;
	const uint32_t next = next_handle.load(std::memory_order_relaxed);
	if (c == 0 || node >= uint32_t(node_count) || (next <= handle_count_mask && c >= next))
		return false;
	*n = Node(node);
	return true;
}

constexpr uint32_t ioc_size(uint32_t code)
{
	// Linux request codes carry the argument's size in the 14 bits from bit 16. Zero means that
	// the argument is a plain value and not a pointer to a buffer.
	return (code >> 16) & 0x3fffu;
}

// The entries of `all` for which `pred` holds, in order.
template <class C, class Pred> std::vector<typename C::value_type> matching(const C &all, Pred pred)
{
	std::vector<typename C::value_type> v;
	std::copy_if(all.begin(), all.end(), std::back_inserter(v), pred);
	return v;
}

// Written by the program on node n.
auto received_on(Node n)
{
	return [n](const Descriptor &d) { return d.to_rtos && d.node == n; };
}

} // namespace

namespace
{

ipcmcap::Fields fields_of(const Descriptor &d)
{
	ipcmcap::Bytes8 b;
	std::memcpy(b.data(), d.bytes, b.size());
	return ipcmcap::decode(b);
}

} // namespace

uint8_t Descriptor::port() const
{
	return fields_of(*this).port;
}

uint8_t Descriptor::msg_id() const
{
	return fields_of(*this).msg_id;
}

bool Descriptor::is_param() const
{
	return fields_of(*this).is_param;
}

uint32_t Descriptor::word() const
{
	return fields_of(*this).word;
}

uint32_t Descriptor::pos() const
{
	return fields_of(*this).pos();
}

uint32_t Descriptor::len() const
{
	return fields_of(*this).len();
}

Engine::Engine(const Config &cfg, const NodeSignals &signals)
    : cfg_(cfg), signals_(signals), window_(cfg_), pool_(cfg_),
      companion_(cfg_, pool_, window_, *this), pump_([this](std::stop_token stop) { pump(stop); })
{
	// Returns once the pump thread has begun to run. The log text is then written under the
	// engine's lock, which the companion core relies on for lack of one of its own.
	pump_started_.wait();
	ipcm_sync::Lock l(mu_);
	companion_.write_log("[rtos] companion core up, ipcm ready\n");
}

Engine::~Engine()
{
	// The pump is stopped and joined before any peer is closed, because it polls and sends on
	// them. The lock is not held during the join: the pump needs it to leave its loop.
	pump_.request_stop();
	pump_.join();
	ipcm_sync::Lock l(mu_);
	for (auto &[id, h] : handles_)
		if (h.peer >= 0)
			::close(h.peer);
	for (int fd : closing_)
		::close(fd);
}

void Engine::log(Node n, Request::Kind k, uint32_t code, uint32_t arg, uint32_t arg2,
                 int64_t result)
{
	// The number is taken even when the record limit drops the entry. Requests and descriptors
	// draw from the same sequence, so their records can be put in one order.
	uint64_t seq = next_seq();
	if (requests_.size() < cfg_.record_limit)
		requests_.push_back(Request{n, k, code, arg, arg2, result, seq});
}

// ---------------------------------------------------------------------------
// The program's calls

int Engine::open_node(Node n, int flags, int *app_fd)
{
	ipcm_sync::Lock l(mu_);
	int err;
	// A planned open fault is used up before a socket or a handle exists, so there is nothing to
	// undo. An errno of 0 becomes EIO, since returning 0 would not read as a failure.
	if (faults_.take(Fault::open, uint32_t(n), &err)) {
		log(n, Request::open, 0, uint32_t(flags), 0, -1);
		return -(err ? err : EIO);
	}
	Handle h;
	h.node = n;
	int fd;
	if (n == Node::mem) {
		// The memory node gets a duplicate of the memory file's descriptor and no socket, so its
		// handle has no peer and the sending, hang-up and backlog code passes over it.
		fd = fcntl(window_.memfd(), (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
		if (fd < 0)
			return -errno;
	} else {
		int sv[2];
		// Both ends start close-on-exec, so that a program started by another thread at this
		// moment inherits neither. The flag is then taken off the program's end if it did not ask
		// for it; the engine's end keeps it.
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
			return -errno;
		// Room for a few thousand queued descriptors; more wait in
		// the handle's backlog.
		int sz = 4 << 20;
		setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
		setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
		fd = sv[0];
		h.peer = sv[1];
		struct stat st;
		if (fstat(fd, &st) == 0)
			h.ino = uint64_t(st.st_ino);
		if (!(flags & O_CLOEXEC))
			fcntl(fd, F_SETFD, 0);
		if (flags & O_NONBLOCK)
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	}
	uint32_t id = new_handle(n);
	// A reference into the map stays valid while other entries come and go, so it can be used for
	// the waiting packets below.
	auto &slot = handles_[id] = std::move(h);
	log(n, Request::open, 0, uint32_t(flags), 0, fd);
	if (n != Node::mem) {
		// What was sent while the node had no open handle goes to this one, oldest first, each
		// packet with its record so that taken() can still match them.
		auto &q = pending_[int(n)];
		while (!q.empty()) {
			send_packet(slot, id, std::move(q.front().first),
			            std::move(q.front().second));
			q.pop_front();
		}
	}
	*app_fd = fd;
	return int(id);
}

namespace
{

// Whether the program's end of the socket is closed in every process: the
// engine's end then reads as hung up.
bool hung_up(int peer)
{
	// POLLHUP is reported even with no events asked for, and the timeout of 0 keeps the call from
	// blocking under the engine's lock.
	pollfd p{peer, 0, 0};
	return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

} // namespace

int Engine::identify(uint64_t ino, uint32_t *handle) const
{
	ipcm_sync::Lock l(mu_);
	// An inode number of 0 matches nothing. Hung-up sockets are passed over because the kernel may
	// give their inode number to a newer socket.
	for (auto &[id, h] : handles_)
		if (ino && h.ino == ino && h.peer >= 0 && !hung_up(h.peer)) {
			*handle = id;
			return int(h.node);
		}
	return -1;
}

bool Engine::close_node(uint32_t handle)
{
	ipcm_sync::Lock l(mu_);
	auto it = handles_.find(handle);
	// An unknown handle counts as gone: release_closed() may have released it already during
	// another call.
	if (it == handles_.end())
		return true;
	// The handle outlives this close while a copy of the program's descriptor, from dup or fork,
	// is still open somewhere; the result is then false. Without a peer there is nothing to ask,
	// so the handle goes at once.
	bool gone = it->second.peer < 0 || hung_up(it->second.peer);
	if (gone)
		release(it);
	// A copy closed elsewhere may have been the last of another one.
	release_closed();
	return gone;
}

void Engine::release(std::map<uint32_t, Handle>::iterator it)
{
	if (it->second.peer >= 0)
		close_peer(it->second.peer);
	log(it->second.node, Request::close, 0, 0, 0, 0);
	handles_.erase(it);
}

void Engine::release_closed()
{
	for (auto it = handles_.begin(); it != handles_.end();) {
		// Erasing a map entry invalidates only iterators to that entry, so the next one is fetched
		// before release() may erase this one.
		auto next = std::next(it);
		if (it->second.peer >= 0 && hung_up(it->second.peer))
			release(it);
		it = next;
	}
}

int Engine::ioctl(uint32_t handle, uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err)
{
	ipcm_sync::Lock l(mu_);
	auto it = handles_.find(handle);
	if (it == handles_.end()) {
		*err = EBADF;
		return -1;
	}
	Node n = it->second.node;
	uint32_t a1 = arg, a2 = 0;
	// Bit 30 is the direction bit for data that the program passes in; without it the buffer holds
	// nothing to log yet.
	bool in = (code >> 30) & 1u;
	bool sized = ioc_size(code) != 0;
	if (sized) {
		// The first two words are copied before the request runs, because an answer is written
		// over the same buffer. The zeroed copy pads arguments shorter than 8 bytes.
		uint8_t w[8] = {};
		if (in)
			std::memcpy(w, buf, std::min<uint32_t>(size, 8));
		a1 = in ? le32(w) : 0;
		a2 = in ? le32(w + 4) : 0;
	}
	int result, e = 0;
	int ferr;
	// A planned fault comes before the checks on the buffer and the node, so it fails the request
	// on whichever node it arrives. Each outcome is logged below, failures included.
	if (faults_.take(Fault::request, code, &ferr)) {
		result = -1;
		e = ferr;
	} else if (sized && !buf) {
		result = -1;
		e = EFAULT;
	} else if (n == Node::core) {
		result = core_request(code, arg, buf, size, &e);
	} else if (n == Node::sys) {
		result = sys_request(code, buf, size, &e);
	} else {
		result = -1;
		e = ENOTTY;
	}
	log(n, Request::ioctl, code, a1, a2, result);
	if (result < 0)
		*err = e;
	return result;
}

uint32_t Engine::pool_limit() const
{
	ipcm_sync::Lock l(mu_);
	return uint32_t(pool_.limit());
}

uint32_t Engine::new_lessee()
{
	ipcm_sync::Lock l(mu_);
	return ++lessees_;
}

int Engine::take(uint32_t handle, uint32_t lessee, uint32_t tag, uint32_t size, uint32_t max,
                 uint32_t *runs, uint32_t max_runs, uint32_t *leased, int *err)
{
	*leased = 0;
	// The first buffer is an ordinary request, logged and open to faults like any other. ioctl()
	// takes the lock itself, so it is called before the lock below and another call may run
	// between the two.
	const int pos = ioctl(handle, IPCM_IOC_GET_BUFF, size, nullptr, 0, err);
	if (pos < 0 || max == 0)
		return pos;
	ipcm_sync::Lock l(mu_);
	// Not while a fault may be planned for a request: each is then asked.
	if (!faults_.planned_any(Fault::request) && !faults_.planned_any(Fault::bad_position))
		*leased = pool_.lease(lessee, tag, size, max, runs, max_runs);
	return pos;
}

void Engine::answered(uint32_t lessee, const Answered *a, uint32_t n)
{
	ipcm_sync::Lock l(mu_);
	take_answered(lessee, a, n);
}

void Engine::take_answered(uint32_t lessee, const Answered *a, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++) {
		if (a[i].code == answered_read) {
			// The stamp's 64 bits travel as two words: w1 = 1 and w0 = 5 give 0x100000005.
			const uint64_t stamp = uint64_t(a[i].w1) << 32 | a[i].w0;
			taken_locked(a[i].handle, 1, &stamp);
			continue;
		}
		// On a core node's handle, open or released since (the process
		// asked, then closed its descriptors or ended, before this was
		// read).
		auto it = handles_.find(a[i].handle);
		// Node::mem stands for "no node found" here. As it is not the core node, such an entry
		// falls into the branch that skips requests.
		Node node = it != handles_.end() ? it->second.node : Node::mem;
		if (it == handles_.end() && !issued_node(a[i].handle, &node))
			node = Node::mem;
		if (node != Node::core) {
			// A lease belongs to the lessee and its thread tag and not to a handle, so its end is
			// honoured even when the handle leads nowhere.
			if (a[i].code == 0 && a[i].w0)
				pool_.end_lease(lessee, a[i].w0);
			continue; // a request on no core node: none the driver saw
		}
		const uint32_t w0 = a[i].w0, w1 = a[i].w1;
		int result = 0;
		switch (a[i].code) {
		case 0:
			if (w0)
				pool_.end_lease(lessee, w0);
			continue;
		case IPCM_IOC_GET_BUFF:
			result = pool_.take_leased(lessee, w0, w1) ? int(w0) : -1;
			log(Node::core, Request::ioctl, IPCM_IOC_GET_BUFF, w1, 0, result);
			continue;
		case IPCM_IOC_RELEASE_BUFF: // w1: a second one's position + 1, or 0
			// With w0 = 0x100 and w1 = 0x201, positions 0x100 and 0x200 are released, each with
			// its own log entry. With w1 = 0 the second value wraps round, but the break below
			// leaves the loop before it is used.
			for (uint32_t pos : {w0, w1 - 1}) {
				int err = 0;
				result = core_request(IPCM_IOC_RELEASE_BUFF, pos, nullptr, 0, &err);
				log(Node::core, Request::ioctl, IPCM_IOC_RELEASE_BUFF, pos, 0,
				    result);
				if (!w1)
					break;
			}
			continue;
		case IPCM_IOC_FLUSH:
		case IPCM_IOC_INVALIDATE: {
			// The leased position is adopted before core_request() checks the range against the
			// pool, so the order of these two calls matters.
			if (a[i].code == IPCM_IOC_FLUSH && w1)
				pool_.adopt_leased(lessee, w0);
			// The range is put back into the 8-byte layout that the program's own cache request
			// has, so both ways go through the same check in core_request().
			uint8_t range[8];
			put_le32(range, w0);
			put_le32(range + 4, w1);
			int err = 0;
			result = core_request(a[i].code, 0, range, sizeof range, &err);
			log(Node::core, Request::ioctl, a[i].code, w0, w1, result);
			continue;
		}
		}
	}
}

void Engine::end_lease(uint32_t lessee, uint32_t tag)
{
	ipcm_sync::Lock l(mu_);
	pool_.end_lease(lessee, tag);
}

int Engine::core_request(uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err)
{
	auto out32 = [&](uint32_t v) {
		if (size < 4) {
			*err = EINVAL;
			return -1;
		}
		put_le32(static_cast<uint8_t *>(buf), v);
		return 0;
	};
	// Reads 8 bytes without looking at the size; the caller has to check it first.
	auto range = [&](uint32_t *pos, uint32_t *len) {
		auto *p = static_cast<const uint8_t *>(buf);
		*pos = le32(p);
		*len = le32(p + 4);
	};
	switch (code) {
	case IPCM_IOC_GET_BUFF: {
		int bad;
		if (faults_.take(Fault::bad_position, 0, &bad)) {
			// The invented position is remembered so that giving it back succeeds without reaching
			// the pool. Each time it is handed out adds an entry and each release removes one, so
			// a position handed out twice can be given back twice.
			bad_positions_.push_back(uint32_t(bad));
			return bad;
		}
		int pos = pool_.alloc(arg, true);
		if (pos < 0)
			*err = ENOMEM;
		return pos;
	}
	case IPCM_IOC_RELEASE_BUFF: {
		// A position handed out by a fault, given back: no buffer to return.
		auto bad = std::find(bad_positions_.begin(), bad_positions_.end(), arg);
		if (bad != bad_positions_.end()) {
			bad_positions_.erase(bad);
			return 0;
		}
		int r = pool_.release(arg, "program");
		if (r < 0)
			*err = EINVAL;
		return r;
	}
	case IPCM_IOC_FLUSH:
	case IPCM_IOC_INVALIDATE: {
		if (size < 8) {
			*err = EINVAL;
			return -1;
		}
		uint32_t pos, len;
		range(&pos, &len);
		if (!pool_.covers(pos, len)) {
			*err = EINVAL;
			return -1;
		}
		// Only a flush changes the pool's state; an invalidate ends with the range check.
		if (code == IPCM_IOC_FLUSH)
			pool_.flush(pos, len);
		return 0;
	}
	case IPCM_IOC_POOL_ADDR:
		return out32(cfg_.pool_addr);
	case IPCM_IOC_POOL_SIZE:
		return out32(cfg_.pool_size);
	case IPCM_IOC_RTOS_ADDR:
		return out32(cfg_.rtos_addr);
	case IPCM_IOC_RTOS_SIZE:
		return out32(cfg_.rtos_size);
	case IPCM_IOC_POS_OFFSET:
		return out32(cfg_.pos_offset);
	case IPCM_IOC_CTL_4C:
	case IPCM_IOC_CTL_4D:
		// These requests hand their argument back as the result: 4 returns 4, while 5 fails with
		// EINVAL.
		if (arg > 4) {
			*err = EINVAL;
			return -1;
		}
		return int(arg);
	}
	*err = ENOTTY;
	return -1;
}

int Engine::sys_request(uint32_t code, void *buf, uint32_t size, int *err)
{
	// A buffer under 8 bytes is answered with ENOTTY, just like an unknown code, since both
	// requests write two words.
	if ((code != IPCM_IOC_SYS_INFO && code != IPCM_IOC_SYS_LOG) || size < 8) {
		*err = ENOTTY;
		return -1;
	}
	auto *p = static_cast<uint8_t *>(buf);
	if (code == IPCM_IOC_SYS_INFO) {
		put_le32(p, 0x00010000u); // firmware interface 1.0
		put_le32(p + 4, cfg_.rtos_size);
	} else {
		put_le32(p, 0);
		put_le32(p + 4, cfg_.log_addr);
	}
	return 0;
}

int64_t Engine::write(uint32_t handle, const void *buf, size_t len, int *err)
{
	return write_to(handle, buf, len, err, false);
}

void Engine::post(uint32_t handle, const uint8_t bytes[8])
{
	post(handle, bytes, 0, nullptr, 0);
}

void Engine::post(uint32_t handle, const uint8_t bytes[8], uint32_t lessee, const Answered *a,
                  uint32_t n)
{
	int err = 0;
	if (write_to(handle, bytes, 8, &err, true, lessee, a, n) >= 0)
		return;
	// The program was told the write was taken: it is not lost silently.
	ipcm_sync::Lock l(mu_);
	// Only the first refused_posts_shown refusals get a line of their own, but each one is
	// counted; exit_violations() adds a total when the count exceeds the lines.
	if (refused_posts_++ < refused_posts_shown) {
		char line[160];
		std::snprintf(line, sizeof line,
		              "a write the program was told had been taken was refused: handle "
		              "%u, descriptor %02x%02x%02x%02x%02x%02x%02x%02x (%s)",
		              handle, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
		              bytes[6], bytes[7], std::strerror(err));
		refused_post_lines_.push_back(line);
	}
}

int64_t Engine::write_to(uint32_t handle, const void *buf, size_t len, int *err, bool posted,
                         uint32_t lessee, const Answered *answers, uint32_t count)
{
	ipcm_sync::Lock l(mu_);
	// What the program's side answered before this write is applied first and under the same lock,
	// so that the companion core checks the descriptor against a pool that already knows of those
	// takes, flushes and releases.
	take_answered(lessee, answers, count);
	auto it = handles_.find(handle);
	Node n;
	if (it != handles_.end()) {
		// Ordinary writes need an open handle. Only a posted one may fall back on the node in the
		// handle's bits, and never for the memory node.
		n = it->second.node;
	} else if (!posted || !issued_node(handle, &n) || n == Node::mem) {
		*err = EBADF;
		return -1;
	}
	// Short or absent data is padded with zeros, so that the refused and faulted writes below can
	// still be logged as two words.
	uint8_t b[8] = {};
	if (buf)
		std::memcpy(b, buf, std::min<size_t>(len, 8));
	int fr;
	int64_t result;
	// The planned value becomes the write's result and the companion core never sees the
	// descriptor. The value need not be negative: 4 would look like a short write, while -1 also
	// sets EIO.
	if (faults_.take(Fault::write, uint32_t(n), &fr)) {
		result = fr;
		if (result < 0)
			*err = EIO;
		log(n, Request::write, 0, le32(b), le32(b + 4), result);
		return result;
	}
	if (n == Node::sys || len != 8 || !buf) {
		*err = !buf ? EFAULT : EINVAL;
		log(n, Request::write, 0, le32(b), le32(b + 4), -1);
		return -1;
	}
	result = accepted_write_result(n);
	log(n, Request::write, 0, le32(b), le32(b + 4), result);
	Descriptor d;
	// While the companion core handles the descriptor, the packets it sends are gathered in the
	// outbox. send_outbox() then sends them without holding the lock during the system calls.
	deferring_ = true;
	Responder r = companion_.take(n, b, &d);
	deferring_ = false;
	send_outbox();
	// The lock is dropped before the responder runs, because the responder may send through the
	// engine, which takes the lock again. It works on the local copy of the descriptor and
	// finishes before the write returns.
	l.unlock();
	recv_cv_.notify_all();
	if (r)
		r(d);
	return result;
}

int Engine::wait_fault(uint32_t handle)
{
	// Spares each wait the lock until a wait fault has been planned. clear_faults() leaves the
	// flag set, so later waits go on to the fault table.
	if (!waits_faulted())
		return 0;
	ipcm_sync::Lock l(mu_);
	auto it = handles_.find(handle);
	if (it == handles_.end())
		return 0;
	int e;
	if (!faults_.take(Fault::wait, uint32_t(it->second.node), &e))
		return 0;
	log(it->second.node, Request::wait_fault, 0, uint32_t(e), 0, -1);
	return e;
}

// ---------------------------------------------------------------------------
// Faults: the handling of each kind of the fault table.

void Engine::fail(Fault kind, uint32_t target, int value, int count)
{
	ipcm_sync::Lock l(mu_);
	// For a request fault the target is a request code and not a node, so a value out of the node
	// range is replaced by 0. The kinds that use n give a node as target.
	const Node n = Node(target < uint32_t(node_count) ? target : 0);
	if (count != 0 &&
	    (kind == Fault::request || kind == Fault::bad_position || kind == Fault::no_buffers))
		requests_faulted_.store(true, std::memory_order_release);
	if (plan_observer_ && count != 0) {
		if (kind == Fault::write || kind == Fault::wait)
			plan_observer_(kind, n);
		else if (kind == Fault::request || kind == Fault::bad_position ||
		         kind == Fault::no_buffers)
			plan_observer_(kind, Node::core);
	}
	switch (kind) {
	case Fault::open:
	case Fault::request:
	case Fault::write:
		faults_.set(kind, target, value, count);
		return;
	case Fault::bad_position:
		// Filed under 0 whatever the target, as core_request() looks there.
		faults_.set(kind, 0, value, count);
		return;
	case Fault::wait: {
		if (count != 0)
			waits_faulted_.store(true, std::memory_order_release);
		// The fault is in the table before the wake packets go out, so a wait that they end finds
		// it. Their empty Sent has sequence number 0, which tells taken() that there is no record
		// to update.
		faults_.set(kind, target, value, count);
		// End a wait that is already blocked, so that it sees the fault.
		for (auto &[id, h] : handles_)
			if (h.node == n && h.peer >= 0)
				send_packet(h, id, signals_.wake(), Sent{});
		return;
	}
	case Fault::read: {
		// A read fault travels as a packet in the node's queue, so the program first reads what
		// was sent before it.
		const std::vector<uint8_t> f = signals_.read_fault(value);
		log(n, Request::read_fault, 0, uint32_t(value), 0, -1);
		deliver(n, f.data(), f.size(), false);
		return;
	}
	case Fault::no_buffers:
		pool_.exhaust(count != 0);
		return;
	}
}

void Engine::hang_up(Node n)
{
	ipcm_sync::Lock l(mu_);
	for (auto &[id, h] : handles_)
		if (h.node == n && h.peer >= 0) {
			// The handle stays in the table with peer -1 until close_node() releases it. Its
			// backlog is dropped because the pump would otherwise keep polling for a socket that
			// is gone.
			close_peer(h.peer);
			h.peer = -1;
			h.backlog.clear();
		}
}

void Engine::clear_faults()
{
	ipcm_sync::Lock l(mu_);
	faults_.clear();
	// Exhaustion is a state of the pool and not an entry in the table, so it is lifted separately.
	// Bad positions already handed out stay remembered, and the program can still give them back.
	pool_.exhaust(false);
}

// ---------------------------------------------------------------------------
// Descriptors to the program

void Engine::send_packet(Handle &h, uint32_t id, std::vector<uint8_t> pkt, Sent what)
{
	// One entry per packet, in sending order and wherever the packet goes next. taken() pairs
	// packets with entries by position alone, so a packet without an entry would shift all later
	// ones.
	h.unread.push_back(std::move(what));
	// Once a packet waits in the backlog, later ones must queue behind it or they would overtake
	// it. For the same reason nothing is sent directly while an outbox is being filled or emptied.
	if (h.backlog.empty()) {
		if (deferring_ || sending_) {
			outbox_.push_back({id, h.peer, std::move(pkt)});
			return;
		}
		ssize_t r = ::send(h.peer, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			return; // sent, or the program's end is gone
	}
	h.backlog.push_back(std::move(pkt));
	backlogged_.fetch_add(1, std::memory_order_relaxed);
	pump_cv_.notify_all();
}

void Engine::send_outbox()
{
	// One thread sends at a time. Another that comes here meanwhile leaves its packets in the
	// outbox, and the loop of the sending thread picks them up.
	if (sending_ || outbox_.empty())
		return;
	sending_ = true;
	std::vector<uint32_t> full; // handles whose socket was full, this round
	while (!outbox_.empty()) {
		sending_batch_.swap(outbox_);
		std::vector<Outgoing> &batch = sending_batch_;
		// Called with the lock held, and returns with it held. In between, other threads may add
		// to outbox_, release handles or hang them up, so nothing read before this point may be
		// relied on after the lock is taken again.
		mu_.unlock();
		size_t kept = 0; // the packets of full sockets, kept at the front
		for (auto &o : batch) {
			bool sent = false;
			// After one refusal, no more packets of that handle are tried in this batch: the
			// socket might have room again, and a later packet would pass the refused one.
			if (std::find(full.begin(), full.end(), o.handle) == full.end()) {
				ssize_t r = ::send(o.peer, o.pkt.data(), o.pkt.size(),
				                   MSG_DONTWAIT | MSG_NOSIGNAL);
				sent = r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
				if (!sent)
					full.push_back(o.handle);
			}
			// Unsent packets move to the front in order, and the address test avoids moving one
			// onto itself. With A sent and B and C refused, B goes to slot 0, C to slot 1, and
			// kept ends at 2.
			if (!sent && &batch[kept++] != &o)
				batch[kept - 1] = std::move(o);
		}
		batch.resize(kept);
		mu_.lock();
		// What a full socket did not take waits in its handle's backlog, with
		// what was put in the outbox for that handle since.
		if (!full.empty()) {
			for (auto &o : outbox_)
				if (std::find(full.begin(), full.end(), o.handle) != full.end())
					batch.push_back(std::move(o));
			std::erase_if(outbox_, [&](const Outgoing &o) {
				return std::find(full.begin(), full.end(), o.handle) != full.end();
			});
			// The handle may have been released or hung up while the lock was off; its packets are
			// then dropped. The peer's number cannot have been reused, since close_peer() puts off
			// closing during a send.
			for (auto &o : batch)
				if (auto it = handles_.find(o.handle);
				    it != handles_.end() && it->second.peer == o.peer) {
					it->second.backlog.push_back(std::move(o.pkt));
					backlogged_.fetch_add(1, std::memory_order_relaxed);
				}
			pump_cv_.notify_all();
			// From here the handle's backlog is not empty, so send_packet() queues behind it
			// without any help from this list.
			full.clear();
		}
		batch.clear();
	}
	sending_ = false;
	for (int fd : closing_)
		::close(fd);
	closing_.clear();
}

void Engine::unlock_after_fork(bool child)
{
	// fork copies only the calling thread, so no thread in the child would ever finish the batch
	// or reset sending_, and packets would pile up in the outbox.
	if (child && sending_) {
		// The parent's sender sends its batch and closes its own copies of
		// the peers closed meanwhile; these are the child's.
		sending_ = false;
		sending_batch_.clear();
		for (int fd : closing_)
			::close(fd);
		closing_.clear();
	}
	mu_.unlock();
}

void Engine::close_peer(int peer)
{
	// send_outbox() uses peer numbers without the lock. If one were closed now, the kernel could
	// give its number to another descriptor and a packet would land there.
	if (sending_)
		closing_.push_back(peer);
	else
		::close(peer);
}

// Moves packets that did not fit into a node's socket as the program reads.
void Engine::pump(std::stop_token stop)
{
	pump_started_.count_down();
	ipcm_sync::Lock l(mu_);
	while (!stop.stop_requested()) {
		std::vector<pollfd> fds;
		for (auto &[id, h] : handles_)
			if (!h.backlog.empty())
				fds.push_back({h.peer, POLLOUT, 0});
		if (fds.empty()) {
			// The counter is raised under the lock by each packet that enters a backlog, so a
			// change since this reading means new work, and a spurious wake-up goes back to
			// waiting.
			const uint64_t seen = backlogged_.load(std::memory_order_relaxed);
			while (!stop.stop_requested() &&
			       backlogged_.load(std::memory_order_relaxed) == seen)
				pump_cv_.wait(l, stop);
			continue;
		}
		// The lock is off during the poll so that calls can go on. The 20 ms limit bounds how long
		// a stop request or another handle's new backlog goes unnoticed.
		l.unlock();
		::poll(fds.data(), fds.size(), 20);
		l.lock();
		// The handles are walked afresh and the poll's results ignored, as entries may have
		// changed meanwhile. A socket that is still full just answers EAGAIN.
		for (auto &[id, h] : handles_) {
			while (!h.backlog.empty()) {
				auto &p = h.backlog.front();
				ssize_t r =
				    ::send(h.peer, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
				// Any other error falls through and drops the packet, so the backlog of a program
				// that is gone drains instead of being retried for ever.
				if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
					break;
				h.backlog.pop_front();
			}
		}
	}
}

uint32_t Engine::taken(uint32_t handle, uint32_t packets, const uint64_t *stamps)
{
	ipcm_sync::Lock l(mu_);
	return taken_locked(handle, packets, stamps);
}

uint32_t Engine::taken_locked(uint32_t handle, uint32_t packets, const uint64_t *stamps)
{
	auto it = handles_.find(handle);
	if (it == handles_.end())
		return 0;
	auto &unread = it->second.unread;
	uint32_t i = 0;
	// Stops early when fewer packets are outstanding than reported. The result counts entries
	// without a record too, such as wake packets.
	for (; i < packets && !unread.empty(); i++) {
		Descriptor d = std::move(unread.front());
		unread.pop_front();
		if (d.seq == 0)
			continue;
		const uint64_t stamp = stamps ? stamps[i] : 0;
		// Bit 0 of the stamp says that the packet was dropped and the rest is the time: 1001 means
		// dropped at 1000. Without stamps both are 0, which counts as delivered.
		d.dropped = (stamp & 1) != 0;
		d.delivered = !d.dropped;
		d.taken_ns = stamp & ~uint64_t(1);
		// The buffer passes to the program when the packet is taken off the socket, not when it is
		// sent, and also when the packet was dropped.
		if (!d.is_param())
			pool_.hand_to_program(d.pos(), d.len());
		// Its record, when it is still kept.
		auto rec =
		    std::lower_bound(descriptors_.begin(), descriptors_.end(), d.seq,
		                     [](const Descriptor &r, uint64_t seq) { return r.seq < seq; });
		if (rec != descriptors_.end() && rec->seq == d.seq) {
			rec->delivered = d.delivered;
			rec->dropped = d.dropped;
		}
		if (trace_sink_)
			trace_sink_(d);
	}
	return i;
}

void Engine::deliver(Node n, const void *bytes, size_t len, bool descriptor)
{
	auto *b = static_cast<const uint8_t *>(bytes);
	std::vector<uint8_t> pkt(b, b + len);
	// Moves the record out of last_, so a descriptor must be delivered straight after its record()
	// call, before another one overwrites it.
	Sent what = descriptor ? std::move(last_) : Sent{}; // recorded just before
	// The newest open descriptor of the node gets it; with none open it
	// waits for the next open.
	Handle *target = nullptr;
	uint32_t target_id = 0;
	// The map is ordered by handle and handles of one node differ only in their count, so the last
	// match is the newest until the count comes round.
	for (auto &[id, h] : handles_)
		if (h.node == n) {
			target = &h;
			target_id = id;
		}
	if (target)
		send_packet(*target, target_id, std::move(pkt), std::move(what));
	else
		pending_[int(n)].push_back({std::move(pkt), std::move(what)});
}

const Descriptor &Engine::record(Node n, bool to_rtos, const uint8_t bytes[8], bool flushed)
{
	Descriptor &d = last_;
	d = Descriptor{};
	d.node = n;
	d.to_rtos = to_rtos;
	std::memcpy(d.bytes, bytes, 8);
	d.flushed = flushed;
	d.seq = next_seq();
	if (!d.is_param()) {
		// The payload is copied as the descriptor crosses, since the buffer may be reused later.
		// It stays empty when the range is outside the pool's memory or not covered by a buffer.
		uint8_t *p = window_.pool_at(d.pos());
		if (p && pool_.covers(d.pos(), d.len()))
			d.payload.assign(p, p + d.len());
	}
	// Counted apart from the records, so wait_received() still works once the record limit is
	// reached.
	if (to_rtos)
		received_[int(n)]++;
	// With a limit of 3 and five descriptors, the first three are kept, or the last three if
	// records_latest is set.
	if (descriptors_.size() < cfg_.record_limit) {
		descriptors_.push_back(d);
	} else if (cfg_.records_latest && cfg_.record_limit > 0) {
		descriptors_.pop_front();
		descriptors_.push_back(d);
	}
	if (trace_sink_)
		trace_sink_(d);
	return d;
}

bool Engine::planned(Fault kind, Node n) const
{
	ipcm_sync::Lock l(mu_);
	// These faults are filed by request code or under 0, not by node, so the question is whether
	// any is planned, and it concerns the core node alone.
	if (kind == Fault::request || kind == Fault::bad_position)
		return n == Node::core && faults_.planned_any(kind);
	return faults_.planned(kind, uint32_t(n));
}

void Engine::set_plan_observer(std::function<void(Fault, Node)> fn)
{
	ipcm_sync::Lock l(mu_);
	plan_observer_ = std::move(fn);
}

void Engine::set_trace_sink(std::function<void(const Descriptor &)> sink)
{
	ipcm_sync::Lock l(mu_);
	trace_sink_ = std::move(sink);
}

// ---------------------------------------------------------------------------
// Inspection

void Engine::set_catch_up(std::function<void()> fn)
{
	ipcm_sync::Lock l(catch_up_mu_);
	catch_up_ = std::move(fn);
}

void Engine::catch_up() const
{
	// The callback runs under a mutex of its own and not under mu_, so it can report to the
	// engine. Callers must therefore catch up before they take mu_.
	ipcm_sync::Lock l(catch_up_mu_);
	if (catch_up_)
		catch_up_();
}

Accounts Engine::accounts() const
{
	catch_up();
	ipcm_sync::Lock l(mu_);
	return pool_.accounts();
}

std::vector<std::string> Engine::exit_violations() const
{
	catch_up();
	ipcm_sync::Lock l(mu_);
	std::vector<std::string> v = pool_.exit_violations();
	v.insert(v.end(), refused_post_lines_.begin(), refused_post_lines_.end());
	if (refused_posts_ > refused_post_lines_.size())
		v.push_back("... " + std::to_string(refused_posts_) +
		            " writes refused after the program was told they had been taken");
	return v;
}

std::vector<std::string> Engine::console_lines() const
{
	ipcm_sync::Lock l(mu_);
	return companion_.console_lines();
}

void Engine::reset_records()
{
	// Reports still on their way are taken in first, so that they are cleared with the old records
	// and do not turn up among the new ones.
	catch_up();
	ipcm_sync::Lock l(mu_);
	requests_.clear();
	descriptors_.clear();
	std::fill(std::begin(received_), std::end(received_), 0);
	pool_.reset_records();
	companion_.reset_records();
	refused_post_lines_.clear();
	refused_posts_ = 0;
}

std::vector<Request> Engine::requests() const
{
	catch_up();
	ipcm_sync::Lock l(mu_);
	return requests_;
}

std::vector<Request> Engine::requests(uint32_t code) const
{
	catch_up();
	ipcm_sync::Lock l(mu_);
	return matching(requests_, [&](const Request &r) {
		return r.kind == Request::ioctl && r.code == code;
	});
}

std::vector<Descriptor> Engine::descriptors() const
{
	catch_up();
	ipcm_sync::Lock l(mu_);
	return {descriptors_.begin(), descriptors_.end()};
}

std::vector<Descriptor> Engine::received(Node n) const
{
	catch_up();
	ipcm_sync::Lock l(mu_);
	return matching(descriptors_, received_on(n));
}

bool Engine::wait_received(Node n, size_t count, std::chrono::milliseconds timeout) const
{
	// One deadline covers all wake-ups, so writes on other nodes do not extend the wait. The count
	// is tested before the clock, and a timeout of 0 is a plain check.
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	ipcm_sync::Lock l(mu_);
	while (received_[int(n)] < count) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		recv_cv_.wait_until(l, deadline);
	}
	return true;
}

uint64_t Engine::received_count(Node n) const
{
	ipcm_sync::Lock l(mu_);
	return received_[int(n)];
}

int Engine::open_count(Node n) const
{
	ipcm_sync::Lock l(mu_);
	// What the kernel has released since the last close is not open any
	// more: the count is brought up to date first.
	const_cast<Engine *>(this)->release_closed();
	// Memory handles and hung-up ones have no peer to ask, so they count as open until
	// close_node() is called for them.
	int c = 0;
	for (auto &[id, h] : handles_)
		if (h.node == n)
			c++;
	return c;
}

} // namespace ipcmsim
