// SPDX-License-Identifier: MIT
//
// The anonymous channel's queue to Python.
#include "anon_queue.hpp"

#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace ipcmpy
{

// Passes copied messages between threads through a fixed ring of slots guarded by one mutex. push
// fills the slot after the newest message and waits while the ring is full; pop empties the oldest
// slot and wakes a waiting push. The eventfd is written when the count leaves 0 and read when it
// returns to 0, both under the mutex, so the two stay in step.
AnonQueue::AnonQueue(size_t capacity) : slots_(capacity ? capacity : 1)
{
	fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fd_ < 0)
		throw std::system_error(errno, std::system_category(), "eventfd");
}

AnonQueue::~AnonQueue()
{
	close(); // nothing waits any more once the channel is closed
	::close(fd_);
}

void AnonQueue::push(const ipcm::Message &m) noexcept
{
	std::unique_lock<std::mutex> l(mu_);
	room_.wait(l, [this] { return closed_ || count_ < slots_.size(); });
	if (closed_) {
		dropped_++;
		return;
	}
	// With 4 slots, head_ 3 and count_ 2, the next free slot is (3 + 2) % 4 = 1.
	QueuedMessage &q = slots_[(head_ + count_) % slots_.size()];
	q.port = m.port();
	q.msg_id = m.id();
	q.is_param = m.is_param();
	q.param = m.param();
	auto p = m.payload();
	q.len = static_cast<uint16_t>(p.size() < sizeof q.payload ? p.size() : sizeof q.payload);
	std::memcpy(q.payload, p.data(), q.len);
	// Readable exactly while a message waits: set with the first one.
	if (count_++ == 0) {
		uint64_t one = 1;
		while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
		}
	}
}

bool AnonQueue::pop(QueuedMessage &out) noexcept
{
	std::lock_guard<std::mutex> l(mu_);
	if (count_ == 0)
		return false;
	const QueuedMessage &q = slots_[head_];
	out.port = q.port;
	out.msg_id = q.msg_id;
	out.is_param = q.is_param;
	out.param = q.param;
	out.len = q.len;
	std::memcpy(out.payload, q.payload, q.len);
	head_ = (head_ + 1) % slots_.size();
	if (--count_ == 0) {
		// One read resets the eventfd's counter to 0.
		uint64_t n;
		while (read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
		}
	}
	room_.notify_one();
	return true;
}

void AnonQueue::close() noexcept
{
	{
		std::lock_guard<std::mutex> l(mu_);
		// Set under the mutex so that a push between its test and its wait cannot miss the
		// wake-up.
		closed_ = true;
	}
	room_.notify_all();
}

uint64_t AnonQueue::dropped() const noexcept
{
	std::lock_guard<std::mutex> l(mu_);
	return dropped_;
}

} // namespace ipcmpy
