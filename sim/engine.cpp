// SPDX-License-Identifier: MIT
//
// The simulated driver, buffer pool and companion core.
#include "engine.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipcm_driver.h"

namespace ipcmsim
{

namespace
{

std::atomic<uint32_t> next_handle{1};

constexpr uint32_t ioc_size(uint32_t code)
{
	return (code >> 16) & 0x3fffu;
}

uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
	p[2] = uint8_t(v >> 16);
	p[3] = uint8_t(v >> 24);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof buf, f, ap);
	va_end(ap);
	return buf;
}

uint64_t page_down(uint64_t v)
{
	return v & ~uint64_t(4095);
}
uint64_t page_up(uint64_t v)
{
	return (v + 4095) & ~uint64_t(4095);
}

uint64_t align_up(uint64_t v, uint32_t a)
{
	return a <= 1 ? v : (v + a - 1) / a * a;
}

constexpr size_t log_buffer_size = 4096;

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
	std::vector<Span> merged;
	for (auto &s : spans) {
		if (!merged.empty() && s.b <= merged.back().e)
			merged.back().e = std::max(merged.back().e, s.e);
		else
			merged.push_back(s);
	}
	for (auto &s : merged) {
		void *p = mmap(nullptr, size_t(s.e - s.b), PROT_READ | PROT_WRITE, MAP_SHARED,
		               memfd_, off_t(s.b));
		if (p == MAP_FAILED) {
			std::fprintf(stderr,
			             "ipcm_sim: cannot map 0x%" PRIx64 "+0x%" PRIx64 ": %s\n", s.b,
			             s.e - s.b, std::strerror(errno));
			continue;
		}
		regions_.push_back({s.b, s.e - s.b, static_cast<uint8_t *>(p)});
	}
	write_log("[rtos] companion core up, ipcm ready\n");
}

Engine::~Engine()
{
	{
		std::lock_guard<std::mutex> l(mu_);
		stopping_ = true;
	}
	pump_cv_.notify_all();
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
	if (open_fault_[int(n)].take(&err)) {
		log(n, Request::open, 0, uint32_t(flags), 0, -1);
		return -(err ? err : EIO);
	}
	Handle h;
	h.node = n;
	int fd;
	if (n == Node::mem) {
		fd = fcntl(memfd_, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
		if (fd < 0)
			return -errno;
	} else {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
			return -errno;
		// Room for a few thousand queued descriptors; more wait in
		// the handle's backlog.
		int sz = 4 << 20;
		setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
		setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
		fd = sv[0];
		h.peer = sv[1];
		if (!(flags & O_CLOEXEC))
			fcntl(fd, F_SETFD, 0);
		if (flags & O_NONBLOCK)
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	}
	uint32_t id = next_handle.fetch_add(1);
	auto &slot = handles_[id] = std::move(h);
	log(n, Request::open, 0, uint32_t(flags), 0, fd);
	if (n != Node::mem) {
		auto &q = pending_[int(n)];
		while (!q.empty()) {
			send_packet(slot, std::move(q.front()));
			q.pop_front();
		}
	}
	*app_fd = fd;
	return int(id);
}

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
		if (in)
			std::memcpy(w, buf, std::min<uint32_t>(size, 8));
		a1 = in ? le32(w) : 0;
		a2 = in ? le32(w + 4) : 0;
	}
	int result, e = 0;
	int ferr;
	auto rf = request_fault_.find(code);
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
	l.unlock();
	recv_cv_.notify_all();
	if (r)
		r(d);
	return result;
}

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
// The pool

int64_t Engine::pool_limit() const
{
	int64_t lim = int64_t(cfg_.pool_size) - int64_t(cfg_.pos_offset) - 16;
	if (int64_t(cfg_.pos_offset) > int64_t(cfg_.pool_size))
		lim = 0;
	return std::clamp<int64_t>(lim, 0, int64_t(pos_limit));
}

int Engine::alloc(uint32_t size, bool by_program)
{
	if (exhausted_)
		return -1;
	uint32_t a = cfg_.buffer_align ? cfg_.buffer_align : 1;
	uint64_t need = align_up(std::max<uint32_t>(size, 1), a);
	int64_t lim = pool_limit();
	if (int64_t(need) > lim)
		return -1;
	uint64_t cur = 0;
	bool found = false;
	for (auto &[pos, h] : held_) {
		if (cur + need <= pos) {
			found = true;
			break;
		}
		cur = std::max<uint64_t>(cur, align_up(uint64_t(pos) + h.size, a));
	}
	if (!found && int64_t(cur + need) > lim)
		return -1;
	uint32_t pos = uint32_t(cur);
	held_[pos] = Held{uint32_t(need), by_program, {}};
	released_.erase(pos);
	taken_++;
	return int(pos);
}

int Engine::release(uint32_t pos, const char *who)
{
	auto it = held_.find(pos);
	if (it == held_.end()) {
		if (released_.count(pos))
			violations_.push_back(
			    fmt("double release: pos 0x%x returned again by the %s", pos, who));
		else
			violations_.push_back(fmt(
			    "foreign release: pos 0x%x is not a held buffer (returned by the %s)",
			    pos, who));
		return -1;
	}
	held_.erase(it);
	released_[pos] = true;
	returned_++;
	return 0;
}

std::map<uint32_t, Engine::Held>::iterator Engine::find_held(uint32_t pos, uint32_t len)
{
	auto it = held_.upper_bound(pos);
	if (it == held_.begin())
		return held_.end();
	--it;
	if (uint64_t(pos) + len <= uint64_t(it->first) + it->second.size)
		return it;
	return held_.end();
}

void Engine::cache(uint32_t pos, uint32_t len, bool flush)
{
	if (!flush || !len)
		return;
	uint64_t b = pos, e = uint64_t(pos) + len;
	for (auto &[hp, h] : held_) {
		uint64_t hb = hp, he = uint64_t(hp) + h.size;
		if (he <= b || hb >= e)
			continue;
		h.flushed.push_back({uint32_t(std::max(b, hb)), uint32_t(std::min(e, he))});
	}
}

void Engine::exhaust_pool(bool on)
{
	std::lock_guard<std::mutex> l(mu_);
	exhausted_ = on;
}

// ---------------------------------------------------------------------------
// Descriptors

void Engine::send_packet(Handle &h, std::vector<uint8_t> pkt)
{
	if (h.backlog.empty()) {
		ssize_t r = ::send(h.peer, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			return; // sent, or the program's end is gone
	}
	h.backlog.push_back(std::move(pkt));
	if (!pump_.joinable())
		pump_ = std::thread([this] { pump(); });
	pump_cv_.notify_all();
}

// Moves packets that did not fit into a node's socket as the program reads.
void Engine::pump()
{
	std::unique_lock<std::mutex> l(mu_);
	while (!stopping_) {
		std::vector<pollfd> fds;
		for (auto &[id, h] : handles_)
			if (!h.backlog.empty())
				fds.push_back({h.peer, POLLOUT, 0});
		if (fds.empty()) {
			pump_cv_.wait(l);
			continue;
		}
		l.unlock();
		::poll(fds.data(), fds.size(), 20);
		l.lock();
		for (auto &[id, h] : handles_) {
			while (!h.backlog.empty()) {
				auto &p = h.backlog.front();
				ssize_t r =
				    ::send(h.peer, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
				if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
					break;
				h.backlog.pop_front();
			}
		}
	}
}

void Engine::deliver(Node n, const void *bytes, size_t len)
{
	auto *b = static_cast<const uint8_t *>(bytes);
	std::vector<uint8_t> pkt(b, b + len);
	// The newest open descriptor of the node gets it; with none open it
	// waits for the next open.
	Handle *target = nullptr;
	for (auto &[id, h] : handles_)
		if (h.node == n)
			target = &h;
	if (target)
		send_packet(*target, std::move(pkt));
	else
		pending_[int(n)].push_back(std::move(pkt));
}

void Engine::record(Node n, bool to_rtos, const uint8_t bytes[8], bool flushed)
{
	Descriptor d{};
	d.node = n;
	d.to_rtos = to_rtos;
	std::memcpy(d.bytes, bytes, 8);
	d.flushed = flushed;
	d.seq = next_seq();
	if (!d.is_param()) {
		uint8_t *p = pool_at(d.pos());
		if (p && int64_t(d.pos()) + d.len() <= pool_limit() + 16)
			d.payload.assign(p, p + d.len());
	}
	descriptors_.push_back(std::move(d));
	if (trace_sink_)
		trace_sink_(descriptors_.back());
}

// The companion core takes a descriptor the program wrote.
Responder Engine::receive(Node n, const uint8_t bytes[8], Descriptor *out)
{
	Descriptor probe{};
	std::memcpy(probe.bytes, bytes, 8);
	bool flushed = true;
	bool keep = echo_[int(n)];
	auto it = held_.end();
	if (!probe.is_param()) {
		uint32_t pos = probe.pos(), len = probe.len();
		it = find_held(pos, len);
		if (it == held_.end()) {
			violations_.push_back(fmt("buffer message on %s port %u msg %u: pos 0x%x "
			                          "len %u is not a held buffer",
			                          node_name(n), probe.port(), probe.msg_id(), pos,
			                          len));
		} else {
			uint64_t cur = pos, end = uint64_t(pos) + len;
			auto ranges = it->second.flushed;
			std::sort(ranges.begin(), ranges.end());
			for (auto &[b, e] : ranges)
				if (b <= cur && e > cur)
					cur = e;
			flushed = cur >= end;
			if (!flushed)
				violations_.push_back(fmt("not flushed: buffer message on %s port "
				                          "%u msg %u: pos 0x%x len %u "
				                          "was sent without a flush of its payload",
				                          node_name(n), probe.port(),
				                          probe.msg_id(), pos, len));
		}
	}
	record(n, true, bytes, flushed);
	*out = descriptors_.back();

	if (n == Node::anon && console_ && probe.port() == 2 && !probe.is_param())
		console_payload(out->payload.data(), out->payload.size());

	if (it != held_.end()) {
		if (keep) {
			// Echoed back: the program received it and returns it.
			it->second.by_program = true;
			it->second.flushed.clear();
		} else {
			release(it->first, "companion core");
		}
	}
	if (keep) {
		uint8_t back[8];
		std::memcpy(back, bytes, 8);
		int kind = probe.is_param() ? 1 : 0;
		if (corrupt_nth_[kind] && ++echoed_[kind] == corrupt_nth_[kind]) {
			if (kind) {
				put_le32(back + 4, le32(back + 4) + 1);
			} else if (uint8_t *p = pool_at(probe.pos()); p && probe.len()) {
				p[0] = uint8_t(~p[0]);
			}
		}
		record(n, false, back, true);
		deliver(n, back, 8);
	}
	return responder_;
}

void Engine::console_payload(const uint8_t *p, size_t len)
{
	const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(p, 0, len));
	if (nul)
		len = size_t(nul - p);
	console_partial_.append(reinterpret_cast<const char *>(p), len);
	// Each message is shown as it comes; a line may end with its message.
	size_t start = 0, nl;
	while ((nl = console_partial_.find('\n', start)) != std::string::npos) {
		console_lines_.push_back(console_partial_.substr(start, nl - start));
		if (console_sink_)
			console_sink_(console_lines_.back());
		start = nl + 1;
	}
	console_partial_.erase(0, start);
	if (!console_partial_.empty()) {
		console_lines_.push_back(console_partial_);
		if (console_sink_)
			console_sink_(console_lines_.back());
		console_partial_.clear();
	}
}

int Engine::send_buffer(Node n, uint8_t port, uint8_t msg_id, const void *payload, uint32_t len)
{
	std::lock_guard<std::mutex> l(mu_);
	if (len > len_max)
		return -1;
	int pos = alloc(len, false);
	if (pos < 0)
		return -1;
	uint8_t *p = pool_at(uint32_t(pos));
	if (p && len && payload)
		std::memcpy(p, payload, len);
	uint8_t b[8] = {port, uint8_t(msg_id & 0x7f), 0, 0};
	put_le32(b + 4, uint32_t(pos) | len << 20);
	held_[uint32_t(pos)].by_program = true; // passes to the program
	record(n, false, b, true);
	deliver(n, b, 8);
	return pos;
}

void Engine::send_param(Node n, uint8_t port, uint8_t msg_id, uint32_t param)
{
	std::lock_guard<std::mutex> l(mu_);
	uint8_t b[8] = {port, uint8_t(0x80 | (msg_id & 0x7f)), 0, 0};
	put_le32(b + 4, param);
	record(n, false, b, true);
	deliver(n, b, 8);
}

void Engine::send_descriptor(Node n, const uint8_t bytes[8])
{
	std::lock_guard<std::mutex> l(mu_);
	record(n, false, bytes, true);
	deliver(n, bytes, 8);
}

void Engine::send_raw(Node n, const void *bytes, size_t len)
{
	std::lock_guard<std::mutex> l(mu_);
	deliver(n, bytes, len);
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

void Engine::set_echo(Node n, bool on)
{
	std::lock_guard<std::mutex> l(mu_);
	echo_[int(n)] = on;
}

void Engine::corrupt_echo(bool param, int nth)
{
	std::lock_guard<std::mutex> l(mu_);
	corrupt_nth_[param ? 1 : 0] = nth;
	echoed_[param ? 1 : 0] = 0;
}

void Engine::set_console(bool on)
{
	std::lock_guard<std::mutex> l(mu_);
	console_ = on;
}

void Engine::write_log(const std::string &text)
{
	std::lock_guard<std::mutex> l(mu_);
	uint8_t *p = memory(cfg_.log_addr);
	if (!p)
		return;
	size_t n = std::min(text.size(), log_buffer_size - 1);
	std::memcpy(p, text.data(), n);
	p[n] = 0;
}

void Engine::set_responder(Responder r)
{
	std::lock_guard<std::mutex> l(mu_);
	responder_ = std::move(r);
}

void Engine::set_console_sink(std::function<void(const std::string &)> sink)
{
	std::lock_guard<std::mutex> l(mu_);
	console_sink_ = std::move(sink);
}

void Engine::set_trace_sink(std::function<void(const Descriptor &)> sink)
{
	std::lock_guard<std::mutex> l(mu_);
	trace_sink_ = std::move(sink);
}

// ---------------------------------------------------------------------------
// Faults

void Engine::fail_open(Node n, int err)
{
	std::lock_guard<std::mutex> l(mu_);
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

Accounts Engine::accounts() const
{
	std::lock_guard<std::mutex> l(mu_);
	Accounts a;
	for (auto &[pos, h] : held_)
		a.held.push_back({pos, h.size, h.by_program});
	a.violations = violations_;
	a.taken = taken_;
	a.returned = returned_;
	return a;
}

std::vector<std::string> Engine::exit_violations() const
{
	std::lock_guard<std::mutex> l(mu_);
	std::vector<std::string> v = violations_;
	for (auto &[pos, h] : held_)
		v.push_back(fmt("held at exit: pos 0x%x size %u, taken by the %s", pos, h.size,
		                h.by_program ? "program" : "companion core"));
	return v;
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

uint8_t *Engine::memory(uint32_t paddr)
{
	for (auto &r : regions_)
		if (paddr >= r.start && paddr < r.start + r.len)
			return r.p + (paddr - r.start);
	return nullptr;
}

uint8_t *Engine::pool_at(uint32_t pos)
{
	uint64_t pa = uint64_t(cfg_.pool_addr) + cfg_.pos_offset + pos;
	if (pa > UINT32_MAX)
		return nullptr;
	return memory(uint32_t(pa));
}

std::string Engine::console_text() const
{
	std::lock_guard<std::mutex> l(mu_);
	std::string s;
	for (auto &line : console_lines_)
		s += line + "\n";
	return s;
}

std::vector<std::string> Engine::console_lines() const
{
	std::lock_guard<std::mutex> l(mu_);
	return console_lines_;
}

} // namespace ipcmsim
