/* SPDX-License-Identifier: MIT */
/*
 * The anonymous channel: descriptors to any port 2..254 of the companion core
 * over /dev/ipcm_anon, and the receive thread that hands every descriptor
 * arriving there to the one registered handler.
 *
 * The receive thread waits with poll on the node and on a wake descriptor
 * (an eventfd) that ipcm_anon_uninit() signals, so stopping the channel does
 * not sit out the receive wait. The handler and its user data are published
 * as one pair through a HandlerSlot, so registrations may race the thread.
 *
 * The thread ends when the node hangs up; reads that keep failing are
 * retried after a pause that grows up to the receive wait. A handler may
 * close the channel: the thread is then detached and ends after the handler
 * returns. A child process inherits no receive thread: its copy of the wake
 * descriptor is closed at the fork, so it never wakes the parent's thread.
 */
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "handler_slot.h"
#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_log.h"
#include "ipcm_private.h"
#include "thread_annotations.hpp"

namespace
{

/*
 * Who owns what: fd and closes are atomics, read by sends and by the
 * receive thread while an uninit stores them; the handler pair is the
 * slot's; the lifecycle (the thread, the wake descriptor, the parameters
 * of a run) is mu's, taken by init and uninit and by a receive thread once,
 * at its start, to copy its run's parameters. After that a receive thread
 * reads nothing of the record but fd's number, closes and the slot, so a
 * thread detached by its handler's uninit finishes its last message beside
 * a newer thread without sharing a field with it. The position of the
 * message whose handler runs is each receive thread's own (anon_call_pos).
 */
struct AnonHandle {
	/* /dev/ipcm_anon, IPCM_FD_NONE while closed; sends read it racing uninit. */
	std::atomic<int> fd{IPCM_FD_NONE};
	ipcm::HandlerSlot slot;
	/*
	 * Uninits so far. A receive thread runs while the count is the one it
	 * started under: an uninit from another thread ends it (and joins it),
	 * and so does a handler that closed the channel (and perhaps opened it
	 * again), once it returns.
	 */
	std::atomic<uint32_t> closes{0};

	ipcm_sync::Mutex mu;
	pthread_t thread IPCM_GUARDED_BY(mu){};
	/* The receive thread was created and no uninit has claimed it yet. */
	bool started IPCM_GUARDED_BY(mu) = false;
	/*
	 * An uninit is joining `joining`, with mu given up for the wait: other
	 * uninits wait for it to finish (stopped is notified) before they
	 * return, so that none returns while the thread still runs.
	 */
	bool stopping IPCM_GUARDED_BY(mu) = false;
	pthread_t joining IPCM_GUARDED_BY(mu){};
	ipcm_sync::CondVar stopped;
	/* closes at the last init: the run the receive thread belongs to. */
	uint32_t opened IPCM_GUARDED_BY(mu) = 0;
	uint32_t timeout_ms IPCM_GUARDED_BY(mu) = 0;
	/* eventfd that uninit signals to end the wait at once; -1 when none. */
	int wake_fd IPCM_GUARDED_BY(mu) = IPCM_FD_NONE;
	/* Open in the parent at a fork: the queue is the parent's to read. */
	bool inherited IPCM_GUARDED_BY(mu) = false;
};

/* What a receive thread copies from the record at its start. */
struct AnonRun {
	uint32_t run;
	int fd;
	int wake_fd;
	uint32_t timeout_ms;
};

/*
 * Position of the buffer message whose handler runs on this receive
 * thread, ANON_CALL_NONE between calls, ANON_CALL_KEPT once the handler
 * kept the buffer.
 */
constexpr int32_t ANON_CALL_NONE = -1;
constexpr int32_t ANON_CALL_KEPT = -2;

/* Consecutive failed reads retried at once, and logged each, before pausing. */
constexpr unsigned ANON_READ_RETRIES = 3;
/* Later failures are logged at most this often. */
constexpr uint64_t ANON_READ_LOG_MS = 1000;

/* True on a receive thread, and the position its handler may keep. */
thread_local bool anon_on_receive_thread = false;
thread_local int32_t anon_call_pos = ANON_CALL_NONE;

AnonHandle anon_handle;

constexpr uint8_t ANON_PORT_MIN = IPCM_ANON_PORT_MIN;
constexpr uint8_t ANON_PORT_MAX = IPCM_ANON_PORT_MAX;

inline bool anon_port_ok(uint8_t port_id)
{
	return port_id >= ANON_PORT_MIN && port_id <= ANON_PORT_MAX;
}

/* poll takes an int timeout in milliseconds; negative would wait forever. */
inline int anon_poll_timeout(uint32_t timeout_ms)
{
	return timeout_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);
}

/*
 * The checks before a send's write, port first: the node's descriptor, or
 * -EINVAL for a port outside ANON_PORT_MIN..ANON_PORT_MAX and -EBADF while the
 * channel is closed. It logs nothing; the caller logs the refusal with
 * anon_log_refused() so that the line names the public call.
 */
int anon_send_fd(uint8_t port_id)
{
	if (!anon_port_ok(port_id))
		return ipcm_refuse(-EINVAL);
	int fd = anon_handle.fd.load(std::memory_order_relaxed);
	return fd == IPCM_FD_NONE ? ipcm_refuse(-EBADF) : fd;
}

/* The node takes a descriptor with 0; any other result is a failed send. */
int anon_write(int fd, const MsgData *msg)
{
	int rc = static_cast<int>(write(fd, msg, sizeof(*msg)));
	if (rc != 0) [[unlikely]]
		ipcm_note_failure(IPCM_CALL_WRITE, rc < 0 ? errno : 0);
	return rc;
}

uint64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000u +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

/* Takes the wake descriptor's count, so that one signal wakes one wait. */
void anon_drain_wake(int wake_fd)
{
	uint64_t count;
	ssize_t ret = read(wake_fd, &count, sizeof(count));
	(void)ret;
}

/*
 * Waits up to `ms` for the wake descriptor alone: the pause before retrying a
 * read that failed, ended at once by ipcm_anon_uninit().
 */
void anon_pause(int wake_fd, uint32_t ms)
{
	struct pollfd p = {wake_fd, POLLIN, 0};
	if (poll(&p, 1, anon_poll_timeout(ms)) > 0 && (p.revents & POLLIN))
		anon_drain_wake(wake_fd);
}

/* The pause after the nth consecutive failed read: 0, then 1, 2, 4 ... ms. */
uint32_t anon_retry_pause_ms(unsigned fails, uint32_t timeout_ms)
{
	if (fails <= ANON_READ_RETRIES)
		return 0;
	unsigned shift = fails - ANON_READ_RETRIES - 1;
	uint32_t ms = shift >= 31 ? UINT32_MAX : 1u << shift;
	return ms < timeout_ms ? ms : timeout_ms;
}

/* A receive thread's parameters, as the init that created it left them. */
AnonRun anon_run_of(AnonHandle *h) IPCM_EXCLUDES(h->mu)
{
	ipcm_sync::Lock l(h->mu);
	return {h->opened, h->fd.load(std::memory_order_relaxed), h->wake_fd, h->timeout_ms};
}

/*
 * A fork takes mu first, so that the child's copy of the record is not
 * caught halfway through an init or uninit (nor its lock held by a thread
 * the child does not have).
 */
void anon_atfork_prepare() IPCM_ACQUIRE(anon_handle.mu)
{
	anon_handle.mu.lock();
}

void anon_atfork_parent() IPCM_RELEASE(anon_handle.mu)
{
	anon_handle.mu.unlock();
}

/* In a child process: no receive thread, and the parent's wake descriptor. */
void anon_atfork_child() IPCM_RELEASE(anon_handle.mu)
{
	if (anon_handle.wake_fd >= 0) {
		close(anon_handle.wake_fd);
		anon_handle.wake_fd = IPCM_FD_NONE;
	}
	anon_handle.started = false;
	anon_handle.stopping = false;
	anon_handle.inherited = anon_handle.fd.load(std::memory_order_relaxed) != IPCM_FD_NONE;
	anon_handle.mu.unlock();
}

pthread_once_t anon_atfork_once = PTHREAD_ONCE_INIT;

void anon_register_atfork()
{
	pthread_atfork(anon_atfork_prepare, anon_atfork_parent, anon_atfork_child);
}

} // namespace

/* A macro, not a function: __func__ in the line is the caller's. */
#define anon_log_refused(ret, port_id)                                                             \
	do {                                                                                       \
		if ((ret) == -EINVAL)                                                              \
			ipcm_err("port_id(%u) out of range, min(%u) max(%u).\n",                   \
			         unsigned(port_id), unsigned(ANON_PORT_MIN),                       \
			         unsigned(ANON_PORT_MAX));                                         \
		else                                                                               \
			ipcm_err("anon channel not open.\n");                                      \
	} while (0)

extern "C" {

int ipcm_anon_init(void)
{
	AnonHandle *h = &anon_handle;

	pthread_once(&anon_atfork_once, anon_register_atfork);
	ipcm_sync::Lock l(h->mu);
	if (h->fd.load(std::memory_order_acquire) != IPCM_FD_NONE) {
		ipcm_err("anon channel already open.\n");
		return ipcm_refuse(-EBUSY);
	}

	int fd = open(IPCM_DEV_ANON, O_RDWR);
	if (fd < 0) {
		ipcm_failed(IPCM_CALL_OPEN, fd);
		ipcm_err("open %s fail. return:%d!\n", IPCM_DEV_ANON, fd);
		return fd;
	}

	/* Without a wake descriptor uninit falls back to the receive wait. */
	h->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

	h->fd.store(fd, std::memory_order_relaxed);
	h->inherited = false;
	h->opened = h->closes.load(std::memory_order_relaxed);
	h->timeout_ms = IPCM_ANON_TIMEOUT_MS;

	/* The thread copies its run's parameters once this lock is given up. */
	h->started = pthread_create(&h->thread, nullptr, _msg_anon_proc, h) == 0;
	return 0;
}

int ipcm_anon_uninit(void)
{
	AnonHandle *h = &anon_handle;

	ipcm_sync::Lock l(h->mu);
	h->closes.fetch_add(1, std::memory_order_release);
	if (h->stopping) {
		/*
		 * Another uninit is joining a receive thread. Called by that
		 * thread's handler: its uninit closes the channel once the
		 * handler returns. Called elsewhere: return once it has.
		 */
		if (pthread_equal(h->joining, pthread_self()))
			return 0;
		while (h->stopping)
			h->stopped.wait(l);
	}
	if (h->started) {
		h->started = false;
		if (pthread_equal(h->thread, pthread_self())) {
			/* Called by the handler: the thread cannot join itself. */
			pthread_detach(h->thread);
		} else {
			if (h->wake_fd >= 0) {
				uint64_t one = 1;
				ssize_t ret = write(h->wake_fd, &one, sizeof(one));
				(void)ret;
			}
			/*
			 * Joined without the lock: the thread may still need it
			 * to start, and its handler may call uninit.
			 */
			h->stopping = true;
			h->joining = h->thread;
			const pthread_t thread = h->thread;
			l.unlock();
			pthread_join(thread, nullptr);
			l.lock();
			h->stopping = false;
			h->stopped.notify_all();
		}
	}

	int fd = h->fd.exchange(IPCM_FD_NONE, std::memory_order_acq_rel);
	if (fd != IPCM_FD_NONE) {
		/* Nobody reads the queue any more; an inherited one is the parent's. */
		if (!h->inherited)
			ipcm_drain_queued(fd);
		close(fd);
	}
	h->inherited = false;

	if (h->wake_fd >= 0) {
		close(h->wake_fd);
		h->wake_fd = IPCM_FD_NONE;
	}
	return 0;
}

int ipcm_anon_send_msg(const MsgData *msg)
{
	if (msg == nullptr) {
		ipcm_err("data is null.\n");
		return ipcm_refuse(-EINVAL);
	}

	int fd = anon_send_fd(msg->port_id);
	if (fd < 0) {
		anon_log_refused(fd, msg->port_id);
		return fd;
	}
	return anon_write(fd, msg);
}

int ipcm_anon_send_param(uint8_t port_id, uint8_t msg_id, uint32_t param)
{
	int fd = anon_send_fd(port_id);
	if (fd < 0) {
		anon_log_refused(fd, port_id);
		return fd;
	}

	const MsgData msg = ipcm_param_msg(port_id, msg_id, param);
	return anon_write(fd, &msg);
}

int ipcm_anon_keep_buffer(void)
{
	if (!anon_on_receive_thread) {
		ipcm_err("not called by the anon handler.\n");
		return ipcm_refuse(-EACCES);
	}
	const int32_t pos = anon_call_pos;
	if (pos < 0) {
		ipcm_err("no buffer message to keep.\n");
		return ipcm_refuse(-EINVAL);
	}
	anon_call_pos = ANON_CALL_KEPT;
	return pos;
}

int ipcm_anon_register_handle(AnonMsgHandler handler, uintptr_t user_data)
{
	if (handler == nullptr) {
		ipcm_err("ipcm_anon_register_handle handler is null.\n");
		return ipcm_refuse(-EINVAL);
	}
	anon_handle.slot.store(handler, user_data);
	return 0;
}

void *ipcm_anon_get_user_addr(uint32_t paddr)
{
	return ipcm_get_user_addr(paddr);
}

void *_msg_anon_proc(void *arg)
{
	if (arg == nullptr) {
		ipcm_err("%s args is null.\n", __func__);
		return nullptr;
	}
	AnonHandle *h = static_cast<AnonHandle *>(arg);
	anon_on_receive_thread = true;
	/*
	 * Fixed while the thread runs: an uninit joins it before closing the
	 * descriptors, and one from the handler ends the loop before they are
	 * used again.
	 */
	const AnonRun r = anon_run_of(h);
	unsigned fails = 0;      /* consecutive failed reads */
	uint64_t last_log = 0;   /* when a failed read was last logged */
	unsigned suppressed = 0; /* failed reads not logged since */
	const int timeout = anon_poll_timeout(r.timeout_ms);
	struct pollfd fds[2] = {
	    {r.fd, POLLIN, 0}, {r.wake_fd, POLLIN, 0}, /* ignored by poll when -1 */
	};

	/*
	 * Until an uninit: from another thread, or from the handler, after
	 * which fd and the wake descriptor are gone and nothing is read again.
	 */
	while (h->closes.load(std::memory_order_acquire) == r.run) {
		int ret = poll(fds, 2, timeout);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			ipcm_err("SELECT error\n");
			break;
		}
		if (ret == 0) {
			ipcm_debug("SELECT timeout\n");
			continue;
		}
		/* Anything but a descriptor to read, alone, takes the long way. */
		if (fds[0].revents != POLLIN || fds[1].revents != 0) [[unlikely]] {
			if (fds[1].revents & POLLIN)
				anon_drain_wake(r.wake_fd);
			/* A descriptor that is not open fails the wait, as select would. */
			if (fds[0].revents & POLLNVAL) {
				ipcm_err("SELECT error\n");
				break;
			}
			/* Error and hang-up count as readable: the read reports them. */
			if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
				continue;
		}

		MsgData msg;
		ssize_t n = read(r.fd, &msg, sizeof(msg));
		if (n != static_cast<ssize_t>(sizeof(msg))) [[unlikely]] {
			if (n == 0 && (fds[0].revents & POLLHUP)) {
				ipcm_err("anon node hung up, receive thread ends.\n");
				break;
			}
			fails++;
			const uint64_t now = monotonic_ms();
			if (fails <= ANON_READ_RETRIES || now - last_log >= ANON_READ_LOG_MS) {
				if (suppressed != 0)
					ipcm_err("anon read err ret:%d, %u more not logged\n",
					         static_cast<int>(n), suppressed);
				else
					ipcm_err("anon read err ret:%d\n", static_cast<int>(n));
				last_log = now;
				suppressed = 0;
			} else {
				suppressed++;
			}
			if (uint32_t ms = anon_retry_pause_ms(fails, r.timeout_ms))
				anon_pause(r.wake_fd, ms);
			continue;
		}
		fails = 0;

		const ipcm::HandlerPair pair = h->slot.load();
		const uint8_t port_id = msg.port_id;
		if (pair.handler == nullptr || !anon_port_ok(port_id)) [[unlikely]] {
			ipcm_warn("anon recv param err, handle(%p), port id(%u) msg id(%u).\n",
			          reinterpret_cast<void *>(pair.handler), unsigned(port_id),
			          unsigned(msg.msg_id));
			if (msg.func_type == 0)
				ipcm_pool_release(static_cast<int>(msg.pos));
		} else if (msg.func_type != 0) {
			const AnonMsg am = {port_id, msg.msg_id, 1, msg.param, 4};
			pair.handler(pair.user_data, &am);
		} else if (void *payload = ipcm_pool_span(msg.pos, msg.len)) [[likely]] {
			const AnonMsg am = {port_id, msg.msg_id, 0,
			                    reinterpret_cast<uintptr_t>(payload), msg.len};
			anon_call_pos = static_cast<int32_t>(msg.pos);
			pair.handler(pair.user_data, &am);
			/* A buffer the handler kept is the handler's to return. */
			if (std::exchange(anon_call_pos, ANON_CALL_NONE) != ANON_CALL_KEPT)
				ipcm_pool_release(static_cast<int>(msg.pos));
		} else {
			ipcm_err(
			    "anon recv buff out of pool, port id(%u) msg id(%u) pos(%u) len(%u).\n",
			    unsigned(port_id), unsigned(msg.msg_id), unsigned(msg.pos),
			    unsigned(msg.len));
			ipcm_pool_release(static_cast<int>(msg.pos));
		}
	}
	return nullptr;
}

} // extern "C"
