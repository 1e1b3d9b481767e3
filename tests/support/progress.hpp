// SPDX-License-Identifier: MIT
//
// Progress of a long run (a load of IPCM_LOAD_MESSAGES messages, IPCM_CYCLES
// cycles), on standard error at most every few seconds, so that a run of
// hours shows it is alive and how far it got. Nothing is decided by it.
#ifndef IPCM_TESTS_SUPPORT_PROGRESS_HPP
#define IPCM_TESTS_SUPPORT_PROGRESS_HPP

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace ipcmtest
{

class Progress
{
public:
	// `what` names the run and its unit ("load: messages"); `total` is the
	// count at the end.
	Progress(const char *what, uint64_t total) : what_(what), total_(total) {}

	// Reports `done` when the last report is `every` old.
	void at(uint64_t done)
	{
		const auto now = std::chrono::steady_clock::now();
		if (now - last_ < every)
			return;
		last_ = now;
		std::fprintf(stderr, "%s: %llu of %llu (%.0f%%)\n", what_,
		             static_cast<unsigned long long>(done),
		             static_cast<unsigned long long>(total_),
		             total_ ? 100.0 * double(done) / double(total_) : 100.0);
	}

	static constexpr std::chrono::seconds every{5};

private:
	const char *what_;
	uint64_t total_;
	std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

} // namespace ipcmtest

#endif // IPCM_TESTS_SUPPORT_PROGRESS_HPP
