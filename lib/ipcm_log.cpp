/* SPDX-License-Identifier: MIT */
/*
 * The diagnostic log's state: the process-wide level, and the host's sink
 * that whole lines go to instead of standard output while one is set.
 *
 * The sink and its context are guarded by one mutex, held while a line is
 * handed to the sink: calls to a sink never overlap, and once
 * ipcm_set_log_sink() has returned no call to the sink it replaced is running
 * or will start. Without a sink a line costs one atomic load beyond the
 * print, and takes no lock.
 *
 * The environment variable IPCM_LOG, read once when the library is loaded,
 * lets an application's operator set the level and the destination without
 * a rebuild: "LEVEL[:stderr|:syslog|:off]" (either part may be left out).
 * stderr and syslog are sinks of the library's own, which the host's sink
 * replaces while it is set; off shows no line.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <syslog.h>

#include "ipcm.h"
#include "ipcm_log.h"
#include "ipcm_private.h"
#include "thread_annotations.hpp"

namespace ipcm::diag
{

constinit std::atomic<uint32_t> level{3};
constinit std::atomic<bool> sink_set{false};

namespace
{

/* Lines up to this long are formatted on the stack; longer ones on the heap. */
constexpr size_t kLineStack = 512;

constinit ipcm_sync::Mutex sink_mutex;
ipcm_log_sink_fn sink_fn IPCM_GUARDED_BY(sink_mutex) = nullptr;
void *sink_context IPCM_GUARDED_BY(sink_mutex) = nullptr;
/* The destination IPCM_LOG chose (null: standard output); set before main. */
ipcm_log_sink_fn default_fn = nullptr;

void to_stderr(void *, int, const char *line, size_t len)
{
	std::fwrite(line, 1, len, stderr);
}

void to_syslog(void *, int line_level, const char *line, size_t len)
{
	static const int priority[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
	int p = line_level >= IPCM_LOG_ERR && line_level <= IPCM_LOG_DEBUG
	            ? priority[line_level - IPCM_LOG_ERR]
	            : LOG_INFO;
	if (len > 0 && line[len - 1] == '\n')
		len--; /* syslog ends the record itself */
	syslog(p, "%.*s", static_cast<int>(len), line);
}

/* IPCM_LOG: "LEVEL[:DEST]", "DEST", or nothing. False when it is malformed. */
bool read_log_env(const char *value)
{
	std::string_view v(value);
	std::string_view lvl = v.substr(0, v.find(':'));
	std::string_view dest = lvl.size() < v.size() ? v.substr(lvl.size() + 1) : "";
	if (dest.empty() && (lvl == "stderr" || lvl == "syslog" || lvl == "off")) {
		dest = lvl;
		lvl = "";
	}
	if (lvl.size() > 1 || (lvl.size() == 1 && (lvl[0] < '0' || lvl[0] > '4')))
		return false;
	if (!dest.empty() && dest != "stderr" && dest != "syslog" && dest != "off")
		return false;
	if (!lvl.empty())
		level.store(static_cast<uint32_t>(lvl[0] - '0'), std::memory_order_relaxed);
	if (dest == "off")
		level.store(0, std::memory_order_relaxed);
	else if (dest == "stderr")
		default_fn = to_stderr;
	else if (dest == "syslog")
		default_fn = to_syslog;
	return true;
}

[[gnu::constructor]] void log_from_environment()
{
	const char *value = std::getenv("IPCM_LOG");
	if (value == nullptr)
		return;
	if (!read_log_env(value)) {
		std::fprintf(stderr,
		             "ipcm: IPCM_LOG=%s is not LEVEL[:stderr|:syslog|:off] (LEVEL 0..4); "
		             "ignored\n",
		             value);
		return;
	}
	ipcm_sync::Lock lock(sink_mutex);
	sink_fn = default_fn;
	sink_set.store(default_fn != nullptr, std::memory_order_release);
}

/* Set on a thread while it runs the sink. */
thread_local bool in_sink = false;

struct InSink {
	InSink() { in_sink = true; }
	~InSink() { in_sink = false; }
	InSink(const InSink &) = delete;
	InSink &operator=(const InSink &) = delete;
};

int vto_sink(int line_level, const char *format, va_list ap)
{
	/* A line that the sink itself logs would wait for its own lock. */
	if (in_sink)
		return std::vprintf(format, ap);

	char stack_line[kLineStack];
	char *heap_line = nullptr;
	char *line = stack_line;
	va_list again;
	va_copy(again, ap);
	int n = std::vsnprintf(stack_line, sizeof(stack_line), format, ap);
	if (n >= static_cast<int>(sizeof(stack_line))) {
		heap_line = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
		if (heap_line != nullptr) {
			std::vsnprintf(heap_line, static_cast<size_t>(n) + 1, format, again);
			line = heap_line;
		} else {
			n = static_cast<int>(sizeof(stack_line)) - 1; /* cut, not lost */
		}
	}
	va_end(again);
	if (n < 0)
		return n;

	{
		ipcm_sync::Lock lock(sink_mutex);
		if (sink_fn != nullptr) {
			InSink mark;
			sink_fn(sink_context, line_level, line, static_cast<size_t>(n));
		} else {
			/* The sink was removed meanwhile. */
			std::fwrite(line, 1, static_cast<size_t>(n), stdout);
		}
	}
	std::free(heap_line);
	return n;
}

} // namespace

int emit(int line_level, const char *format, ...)
{
	const int saved = errno;
	va_list ap;
	va_start(ap, format);
	int n = sink_set.load(std::memory_order_acquire) ? vto_sink(line_level, format, ap)
	                                                 : std::vprintf(format, ap);
	va_end(ap);
	errno = saved;
	return n;
}

} // namespace ipcm::diag

using ipcm::diag::level;

extern "C" {

int ipcm_get_log_level(void)
{
	return static_cast<int>(level.load(std::memory_order_relaxed));
}

void ipcm_set_log_level(int new_level)
{
	level.store(static_cast<uint32_t>(new_level), std::memory_order_relaxed);
}

uint8_t ipcm_log_is_debug(void)
{
	return level.load(std::memory_order_relaxed) > 3u ? 1 : 0;
}

int ipcm_set_log_sink(ipcm_log_sink_fn sink, void *context)
{
	using namespace ipcm::diag;
	if (in_sink)
		return ipcm_refuse(-EDEADLK);
	ipcm_sync::Lock lock(sink_mutex);
	/* No sink of the host's: the destination IPCM_LOG chose, if any. */
	sink_fn = sink != nullptr ? sink : default_fn;
	sink_context = sink != nullptr ? context : nullptr;
	sink_set.store(sink_fn != nullptr, std::memory_order_release);
	return 0;
}

int ipcm_log_printf(int line_level, const char *format, ...)
{
	if (line_level < IPCM_LOG_ERR || line_level > IPCM_LOG_DEBUG || format == nullptr)
		return ipcm_refuse(-EINVAL);
	if (level.load(std::memory_order_relaxed) < static_cast<uint32_t>(line_level))
		return 0;
	const int saved = errno;
	va_list ap;
	va_start(ap, format);
	int n = ipcm::diag::sink_set.load(std::memory_order_acquire)
	            ? ipcm::diag::vto_sink(line_level, format, ap)
	            : std::vprintf(format, ap);
	va_end(ap);
	errno = saved;
	return n < 0 ? ipcm_refuse(-EIO) : n;
}

} /* extern "C" */
