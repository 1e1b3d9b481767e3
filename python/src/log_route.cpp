// SPDX-License-Identifier: MIT
//
// Queueing the library's log lines and handing them to Python.
#define PY_SSIZE_T_CLEAN // the # formats take Py_ssize_t
#include "log_route.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "ipcm.h"
#include "thread_annotations.hpp"

namespace py = pybind11;

namespace ipcmpy
{

namespace
{

// Lines waiting for Python; bounded, the oldest dropped first (counted in
// a line of its own).
constexpr size_t max_waiting = 4096;

struct Route {
	ipcm_sync::Mutex mu; // a leaf: nothing else is taken under it
	ipcm_sync::StopCondVar cv;
	std::deque<std::pair<int, std::string>> lines IPCM_GUARDED_BY(mu);
	size_t dropped IPCM_GUARDED_BY(mu) = 0;
	std::atomic<bool> waiting{false};
	// The thread of this module that hands lines over, stopped by
	// stop_drainer(). On the heap and never destroyed at exit, where it
	// may be inside a call into the interpreter; a child process after a
	// fork has none (the parent's is not copied) and lets it be. With the
	// interpreter's lock only, as route_log() and stop_drainer() run.
	std::jthread *drainer = nullptr;
	// With the interpreter's lock only.
	PyObject *emit = nullptr;
	// One batch at a time, in order. Whoever holds it may wait for the
	// interpreter's lock; whoever waits for it has let go of that lock.
	ipcm_sync::Mutex emitting;
	std::atomic<std::thread::id> emitter{}; // the thread holding `emitting`
};

Route route;

void sink(void *, int level, const char *line, size_t len)
{
	ipcm_sync::Lock l(route.mu);
	if (route.lines.size() >= max_waiting) {
		route.lines.pop_front();
		route.dropped++;
	}
	route.lines.emplace_back(level, std::string(line, len));
	route.waiting.store(true, std::memory_order_release);
	route.cv.notify_one();
}

// With the interpreter's lock. False when another thread is handing lines
// to Python (logging may let go of the interpreter's lock meanwhile) and
// `wait` is false, or when this thread is (a line written from inside the
// emitter): that thread takes what is queued after it next. With `wait`,
// a call's own lines are out before the call returns, even while the
// module's thread hands over lines of the receive thread.
bool emit_waiting(bool wait)
{
	if (!route.emitting.try_lock()) {
		if (!wait || route.emitter.load() == std::this_thread::get_id())
			return false;
		py::gil_scoped_release nogil;
		route.emitting.lock();
	}
	ipcm_sync::Lock order(route.emitting, std::adopt_lock);
	route.emitter.store(std::this_thread::get_id());
	struct Clear {
		~Clear() { route.emitter.store(std::thread::id()); }
	} clear;
	std::deque<std::pair<int, std::string>> batch;
	size_t dropped;
	{
		ipcm_sync::Lock l(route.mu);
		batch.swap(route.lines);
		dropped = std::exchange(route.dropped, 0);
		route.waiting.store(false, std::memory_order_relaxed);
	}
	if (!route.emit)
		return true;
	if (dropped) {
		std::string s = "<warning>[ipcm] " + std::to_string(dropped) +
		                " log lines dropped: Python did not take them in time\n";
		batch.emplace_front(IPCM_LOG_WARNING, s);
	}
	for (auto &[level, text] : batch) {
		PyObject *r = PyObject_CallFunction(route.emit, "is#", level, text.data(),
		                                    static_cast<Py_ssize_t>(text.size()));
		if (r == nullptr)
			PyErr_WriteUnraisable(route.emit);
		Py_XDECREF(r);
	}
	return true;
}

void drain(std::stop_token stop)
{
	ipcm_sync::Lock l(route.mu);
	for (;;) {
		while (!stop.stop_requested() && route.lines.empty())
			route.cv.wait(l, stop);
		if (stop.stop_requested())
			return;
		l.unlock();
		bool done;
		{
			py::gil_scoped_acquire gil;
			done = emit_waiting(false);
		}
		if (!done)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		l.lock();
	}
}

void stop_drainer()
{
	if (route.drainer == nullptr)
		return;
	route.drainer->request_stop();
	py::gil_scoped_release nogil;
	route.drainer->join();
	delete std::exchange(route.drainer, nullptr);
}

// At a fork: the child gets the queue in a sound state and no drainer (its
// lines are handed over by the calls that log them).
void before_fork() IPCM_ACQUIRE(route.mu)
{
	route.mu.lock();
}

void after_fork_parent() IPCM_RELEASE(route.mu)
{
	route.mu.unlock();
}

void after_fork_child() IPCM_RELEASE(route.mu)
{
	route.mu.unlock();
	route.drainer = nullptr; // the parent's thread, not this process's
}

} // namespace

void route_log(py::object emit)
{
	if (emit.is_none()) {
		ipcm_set_log_sink(nullptr, nullptr);
		flush_log();
		stop_drainer();
		Py_CLEAR(route.emit);
		return;
	}
	PyObject *old = route.emit;
	route.emit = emit.inc_ref().ptr();
	Py_XDECREF(old);
	static const bool at_fork =
	    pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
	static_cast<void>(at_fork);
	if (route.drainer == nullptr)
		route.drainer = new std::jthread(drain);
	ipcm_set_log_sink(sink, nullptr);
}

void flush_log()
{
	if (route.waiting.load(std::memory_order_acquire))
		static_cast<void>(emit_waiting(true));
}

} // namespace ipcmpy
