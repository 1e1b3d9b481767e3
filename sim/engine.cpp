// SPDX-License-Identifier: MIT
//
// The simulated driver: the nodes, the program's calls and requests, the
// faults and the memory file. The pool is in engine_pool.cpp, the
// companion core in engine_companion.cpp.
#include "engine.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_util.hpp"
#include "ipcm_driver.h"

namespace ipcmsim
{

namespace
{

// Plays the driver's side of the device nodes inside the process. open_node() hands the program a
// socket end, or a duplicate of the memory file, plus a handle number that ioctl(), write() and
// close_node() look up. Those calls first ask whether a fault was planted, then answer from the
// configuration and the pool, and leave a record for the inspection calls to read back. mu_ guards
// the handles, faults and records; helpers such as log() and core_request() run with it already
// held, while memory() and pool_at() take no lock.
std::atomic<uint32_t> next_handle{1};

// Bits 16 to 29 of a request code hold the size of its argument: 0x40080000 gives 0x4008 & 0x3fff
// = 8. Zero means that the argument is a plain number, not a buffer.
constexpr uint32_t ioc_size(uint32_t code)
{
	return (code >> 16) & 0x3fffu;
}

uint64_t page_down(uint64_t v)
{
	return v & ~uint64_t(4095);
}
// Adding 4095 first leaves an aligned value where it is: 0x1000 stays 0x1000, while 0x1001 becomes
// 0x2000.
uint64_t page_up(uint64_t v)
{
	return (v + 4095) & ~uint64_t(4095);
}

} // namespace

const char *node_name(Node n)
{
	switch (n) {
	case Node::core:
		return "ipcm_core";
	case Node::msg:
		return "ipcm";
	case Node::sys:
		return "ipcm_sys";
	case Node::anon:
		return "ipcm_anon";
	case Node::mem:
		return "mem";
	}
	return "?";
}

const char *node_path(Node n)
{
	switch (n) {
	case Node::core:
		return IPCM_DEV_CORE;
	case Node::msg:
		return IPCM_DEV_MSG;
	case Node::sys:
		return IPCM_DEV_SYS;
	case Node::anon:
		return IPCM_DEV_ANON;
	case Node::mem:
		return IPCM_DEV_MEM;
	}
	return "?";
}

// Compares the whole name after "/dev/", so "ipcm" does not also catch "ipcm_sys". A null or
// unknown path gives -1; other results serve as indexes into the per-node arrays.
int node_of_path(const char *path)
{
	if (!path || std::strncmp(path, "/dev/", 5) != 0)
		return -1;
	const char *p = path + 5;
	if (!std::strcmp(p, "ipcm_core"))
		return int(Node::core);
	if (!std::strcmp(p, "ipcm"))
		return int(Node::msg);
	if (!std::strcmp(p, "ipcm_sys"))
		return int(Node::sys);
	if (!std::strcmp(p, "ipcm_anon"))
		return int(Node::anon);
	if (!std::strcmp(p, "mem"))
		return int(Node::mem);
	return -1;
}

uint32_t Descriptor::word() const
{
	return le32(bytes + 4);
}

// A negative count never runs out and zero means no fault. A positive count loses one per call:
// with 2, two calls take the fault and the third returns false, leaving *v untouched.
bool Engine::Fault::take(int *v)
{
	if (count == 0)
		return false;
	if (count > 0)
		count--;
	*v = value;
	return true;
}

Engine::Engine(const Config &cfg) : cfg_(cfg), console_(cfg.console)
{
	echo_[int(Node::anon)] = cfg.echo_anon;
	echo_[int(Node::msg)] = cfg.echo_msg;

	// The memory file covers every physical address the layout names; it
	// stays sparse, so a window high up costs nothing.
	struct Span {
		uint64_t b, e;
	};
	std::vector<Span> spans;
	// Widens a range to whole pages, as mmap needs: address 0x1800 with length 0x1000 becomes
	// 0x1000 to 0x3000. An empty range adds nothing.
	auto add = [&](uint64_t addr, uint64_t len) {
		if (len)
			spans.push_back({page_down(addr), page_up(addr + len)});
	};
	add(cfg.rtos_addr, cfg.rtos_size);
	add(cfg.pool_addr, cfg.pool_size);
	add(cfg.log_addr, log_buffer_size);
	uint64_t end = 4096;
	for (auto &s : spans)
		end = std::max(end, s.e);

	memfd_ = memfd_create("ipcm_sim_mem", MFD_CLOEXEC);
	if (memfd_ < 0 || ftruncate(memfd_, off_t(end)) != 0) {
		std::fprintf(stderr, "ipcm_sim: cannot create the memory file: %s\n",
		             std::strerror(errno));
		std::abort();
	}
	std::sort(spans.begin(), spans.end(),
	          [](const Span &a, const Span &b) { return a.b < b.b; });
	// Spans that touch or overlap become one mapping, so a pointer can run on from one area into
	// the next. For example 0x1000-0x3000 and 0x3000-0x5000 give 0x1000-0x5000. The sort by start
	// makes it enough to compare with the last merged span.
	std::vector<Span> merged;
	for (auto &s : spans) {
		if (!merged.empty() && s.b <= merged.back().e)
			merged.back().e = std::max(merged.back().e, s.e);
		else
			merged.push_back(s);
	}
	for (auto &s : merged) {
		// The file offset equals the physical address, and the mapping is shared, so a program
		// that maps the same address through the mem node sees the same bytes.
		void *p = mmap(nullptr, size_t(s.e - s.b), PROT_READ | PROT_WRITE, MAP_SHARED,
		               memfd_, off_t(s.b));
		if (p == MAP_FAILED) {
			std::fprintf(stderr,
			             "ipcm_sim: cannot map 0x%" PRIx64 "+0x%" PRIx64 ": %s\n", s.b,
			             s.e - s.b, std::strerror(errno));
			// A span that cannot be mapped is left out, and memory() then returns null for its
			// addresses.
			continue;
		}
		regions_.push_back({s.b, s.e - s.b, static_cast<uint8_t *>(p)});
	}
	write_log("[rtos] companion core up, ipcm ready\n");
}

Engine::~Engine()
{
	{
		// The lock covers just the flag. Holding it through the join below could deadlock with a
		// pump thread that needs mu_ to finish.
		std::lock_guard<std::mutex> l(mu_);
		stopping_ = true;
	}
	pump_cv_.notify_all();
	// The thread must have ended before the sockets and mappings it could use are taken down. It
	// may not have been started, and joining it then would throw.
	if (pump_.joinable())
		pump_.join();
	for (auto &[id, h] : handles_)
		if (h.peer >= 0)
			::close(h.peer);
	for (auto &r : regions_)
		munmap(r.p, size_t(r.len));
	if (memfd_ >= 0)
		::close(memfd_);
}

// The caller holds mu_; locking it here again would deadlock. next_seq() gives the record its
// place in the order of events.
void Engine::log(Node n, Request::Kind k, uint32_t code, uint32_t arg, uint32_t arg2,
                 int64_t result)
{
	requests_.push_back(Request{n, k, code, arg, arg2, result, next_seq()});
}

// ---------------------------------------------------------------------------
// The program's calls

int Engine::open_node(Node n, int flags, int *app_fd)
{
	std::lock_guard<std::mutex> l(mu_);
	int err;
	// A planted fault ends the call before a descriptor is created. A fault value of 0 is reported
	// as EIO, since returning 0 would not look like a failure.
	if (open_fault_[int(n)].take(&err)) {
		log(n, Request::open, 0, uint32_t(flags), 0, -1);
		return -(err ? err : EIO);
	}
	Handle h;
	h.node = n;
	int fd;
	if (n == Node::mem) {
		// The program gets its own descriptor, so closing it leaves memfd_ open.
		fd = fcntl(memfd_, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
		if (fd < 0)
			return -errno;
	} else {
		int sv[2];
		// SEQPACKET keeps packet boundaries, so one read returns one packet. The program gets
		// sv[0]; the engine keeps sv[1] and sends through it.
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
			return -errno;
		// Room for a few thousand queued descriptors; more wait in
		// the handle's backlog.
		int sz = 4 << 20;
		setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
		setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
		fd = sv[0];
		h.peer = sv[1];
		// Both ends start close-on-exec. The flag is dropped from the program's end alone, so the
		// engine's end does not leak into a child that calls exec.
		if (!(flags & O_CLOEXEC))
			fcntl(fd, F_SETFD, 0);
		if (flags & O_NONBLOCK)
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	}
	// The counter is shared by all engines in the process, so a handle number from one is not
	// reused by another. Numbers start at 1, apart from the negative errno of a failed open.
	uint32_t id = next_handle.fetch_add(1);
	auto &slot = handles_[id] = std::move(h);
	log(n, Request::open, 0, uint32_t(flags), 0, fd);
	if (n != Node::mem) {
		// Packets that were waiting for this node go to the new handle, oldest first, and leave
		// the queue, so a second open does not get them again.
		auto &q = pending_[int(n)];
		while (!q.empty()) {
			send_packet(slot, std::move(q.front()));
			q.pop_front();
		}
	}
	*app_fd = fd;
	return int(id);
}

// Closes the engine's end of the socket; the descriptor given to the program is not touched here.
// An unknown handle is ignored and leaves no record.
void Engine::close_node(uint32_t handle)
{
	std::lock_guard<std::mutex> l(mu_);
	auto it = handles_.find(handle);
	if (it == handles_.end())
		return;
	if (it->second.peer >= 0)
		::close(it->second.peer);
	log(it->second.node, Request::close, 0, 0, 0, 0);
	handles_.erase(it);
}

int Engine::node_of(uint32_t handle) const
{
	std::lock_guard<std::mutex> l(mu_);
	auto it = handles_.find(handle);
	return it == handles_.end() ? -1 : int(it->second.node);
}

int Engine::ioctl(uint32_t handle, uint32_t code, uint32_t arg, void *buf, uint32_t size, int *err)
{
	std::unique_lock<std::mutex> l(mu_);
	auto it = handles_.find(handle);
	if (it == handles_.end()) {
		*err = EBADF;
		return -1;
	}
	Node n = it->second.node;
	uint32_t a1 = arg, a2 = 0;
	bool in = (code >> 30) & 1u;
	bool sized = ioc_size(code) != 0;
	if (sized) {
		uint8_t w[8] = {};
		// These words are copied for the record alone. A short buffer leaves the rest zero, and a
		// request that only reads is recorded with zeros.
		if (in)
			std::memcpy(w, buf, std::min<uint32_t>(size, 8));
		a1 = in ? le32(w) : 0;
		a2 = in ? le32(w + 4) : 0;
	}
	int result, e = 0;
	int ferr;
	auto rf = request_fault_.find(code);
	// Faults come first, so a planted one wins even over a null buffer or a node that takes no
	// requests. The null check then protects the handlers, which write through buf.
	if (rf != request_fault_.end() && rf->second.take(&ferr)) {
		result = -1;
		e = EIO;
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

// Runs under the lock taken by ioctl(). A result of 0 or more is success, and for
// IPCM_IOC_GET_BUFF it is the position of the buffer itself, so callers must test for a negative
// value, not for nonzero.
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
	auto range = [&](uint32_t *pos, uint32_t *len) {
		auto *p = static_cast<const uint8_t *>(buf);
		*pos = le32(p);
		*len = le32(p + 4);
	};
	switch (code) {
	case IPCM_IOC_GET_BUFF: {
		int pos = alloc(arg, true);
		if (pos < 0)
			*err = ENOMEM;
		return pos;
	}
	case IPCM_IOC_RELEASE_BUFF: {
		int r = release(arg, "program");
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
		// The sum is taken in 64 bits: position 0xfffffff0 with length 0x20 gives 0x100000010 and
		// is refused, where 32 bits would wrap to 0x10 and pass.
		if (int64_t(pos) + len > pool_limit() + 16) {
			*err = EINVAL;
			return -1;
		}
		cache(pos, len, code == IPCM_IOC_FLUSH);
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
	std::unique_lock<std::mutex> l(mu_);
	auto it = handles_.find(handle);
	if (it == handles_.end()) {
		*err = EBADF;
		return -1;
	}
	Node n = it->second.node;
	uint8_t b[8] = {};
	if (buf)
		std::memcpy(b, buf, std::min<size_t>(len, 8));
	int fr;
	int64_t result;
	// The planted value is returned as it is, so a short count can be simulated too: 4 makes
	// write() return 4 with *err untouched. The descriptor is recorded as a request but does not
	// reach receive().
	if (write_fault_[int(n)].take(&fr)) {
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
	result = n == Node::anon ? 0 : 8;
	log(n, Request::write, 0, le32(b), le32(b + 4), result);
	Descriptor d;
	Responder r = receive(n, b, &d);
	// mu_ is released before the responder runs, so that it can call back into the engine without
	// deadlocking. It works on the copy in d, not on the shared records.
	l.unlock();
	recv_cv_.notify_all();
	if (r)
		r(d);
	return result;
}

// Returns the errno that a wait on this handle should fail with, or 0 for none. Each call that
// finds a fault uses up one of its count.
int Engine::wait_fault(uint32_t handle)
{
	std::lock_guard<std::mutex> l(mu_);
	auto it = handles_.find(handle);
	if (it == handles_.end())
		return 0;
	int e;
	if (!wait_fault_[int(it->second.node)].take(&e))
		return 0;
	log(it->second.node, Request::wait_fault, 0, uint32_t(e), 0, -1);
	return e;
}

// ---------------------------------------------------------------------------
// Faults

void Engine::fail_open(Node n, int err)
{
	std::lock_guard<std::mutex> l(mu_);
	// Count -1 keeps opens of this node failing until clear_faults().
	open_fault_[int(n)] = Fault{err, -1};
}

void Engine::fail_request(uint32_t code, int count)
{
	std::lock_guard<std::mutex> l(mu_);
	request_fault_[code] = Fault{EIO, count};
}

void Engine::fail_write(Node n, int result, int count)
{
	std::lock_guard<std::mutex> l(mu_);
	write_fault_[int(n)] = Fault{result, count};
}

void Engine::fail_wait(Node n, int err, int count)
{
	std::lock_guard<std::mutex> l(mu_);
	// Set before the wake packets go out, and under the same lock, so a woken wait that asks
	// wait_fault() finds it.
	wait_fault_[int(n)] = Fault{err, count};
	// End a wait that is already blocked, so that it sees the fault.
	FaultPacket w{};
	std::memcpy(w.magic, wake_magic, 8);
	for (auto &[id, h] : handles_)
		if (h.node == n && h.peer >= 0) {
			auto *b = reinterpret_cast<const uint8_t *>(&w);
			send_packet(h, std::vector<uint8_t>(b, b + sizeof w));
		}
}

void Engine::fail_next_read(Node n, int err)
{
	std::lock_guard<std::mutex> l(mu_);
	FaultPacket f;
	std::memcpy(f.magic, fault_magic, 8);
	f.result = -1;
	f.err = err;
	log(n, Request::read_fault, 0, uint32_t(err), 0, -1);
	deliver(n, &f, sizeof f);
}

void Engine::hang_up(Node n)
{
	std::lock_guard<std::mutex> l(mu_);
	for (auto &[id, h] : handles_)
		if (h.node == n && h.peer >= 0) {
			::close(h.peer);
			// Marks the end as closed, so close_node() and the destructor do not close the same
			// number twice. The handle stays in the table and still counts in open_count().
			h.peer = -1;
			h.backlog.clear();
		}
}

void Engine::clear_faults()
{
	std::lock_guard<std::mutex> l(mu_);
	for (int i = 0; i < node_count; i++) {
		open_fault_[i] = Fault{};
		write_fault_[i] = Fault{};
		wait_fault_[i] = Fault{};
	}
	request_fault_.clear();
	exhausted_ = false;
}

// ---------------------------------------------------------------------------
// Inspection

void Engine::reset_records()
{
	// Clears the records only; open handles and planted faults stay. Counts seen by
	// wait_received() start again from zero.
	std::lock_guard<std::mutex> l(mu_);
	requests_.clear();
	descriptors_.clear();
	violations_.clear();
	released_.clear();
	taken_ = returned_ = 0;
	console_lines_.clear();
	console_partial_.clear();
}

std::vector<Request> Engine::requests() const
{
	std::lock_guard<std::mutex> l(mu_);
	return requests_;
}

std::vector<Request> Engine::requests(uint32_t code) const
{
	std::lock_guard<std::mutex> l(mu_);
	std::vector<Request> v;
	for (auto &r : requests_)
		if (r.kind == Request::ioctl && r.code == code)
			v.push_back(r);
	return v;
}

std::vector<Descriptor> Engine::descriptors() const
{
	std::lock_guard<std::mutex> l(mu_);
	return descriptors_;
}

std::vector<Descriptor> Engine::received(Node n) const
{
	std::lock_guard<std::mutex> l(mu_);
	std::vector<Descriptor> v;
	for (auto &d : descriptors_)
		if (d.to_rtos && d.node == n)
			v.push_back(d);
	return v;
}

// Counts every matching descriptor on record, not just new arrivals: with two already there, a
// call for 2 returns true at once. False means that the timeout passed first.
bool Engine::wait_received(Node n, size_t count, std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> l(mu_);
	return recv_cv_.wait_for(l, timeout, [&] {
		size_t c = 0;
		for (auto &d : descriptors_)
			if (d.to_rtos && d.node == n)
				c++;
		return c >= count;
	});
}

int Engine::open_count(Node n) const
{
	std::lock_guard<std::mutex> l(mu_);
	int c = 0;
	for (auto &[id, h] : handles_)
		if (h.node == n)
			c++;
	return c;
}

// Null means that the address lies in no mapped span. The pointer is good up to the end of its
// span, and callers must keep their length within that.
uint8_t *Engine::memory(uint32_t paddr)
{
	for (auto &r : regions_)
		if (paddr >= r.start && paddr < r.start + r.len)
			return r.p + (paddr - r.start);
	return nullptr;
}

uint8_t *Engine::pool_at(uint32_t pos)
{
	// Added in 64 bits, so a sum past the 32-bit range gives null instead of wrapping: 0xfffff000
	// plus 0x2000 is 0x100001000, not 0x1000.
	uint64_t pa = uint64_t(cfg_.pool_addr) + cfg_.pos_offset + pos;
	if (pa > UINT32_MAX)
		return nullptr;
	return memory(uint32_t(pa));
}

} // namespace ipcmsim
