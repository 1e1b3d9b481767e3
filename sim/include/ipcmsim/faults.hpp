// SPDX-License-Identifier: MIT
//
// The faults the simulator can inject: one row each. The row gives the
// kind (ipcmsim::Fault::KIND), the runner's option (--OPTION), what the fault
// is aimed at, the name of its value (or nullptr when it has none), the
// value's default, whether it takes a count and the count's default
// (< 0: until cleared), and the option's help text. The runner's options
// and usage text, and Simulator::fail(), are made from this table; the
// engine's handling of each kind is in Engine::fail() (engine/engine.cpp).
#ifndef IPCMSIM_FAULTS_HPP
#define IPCMSIM_FAULTS_HPP

#include <cstdint>

namespace ipcmsim
{

// What a fault is aimed at.
enum class FaultTarget : uint8_t {
	none,     // the whole simulator
	node,     // a node that carries descriptors (msg, anon)
	any_node, // any node, /dev/mem included
	code,     // one request code
};

// X(kind, option, target, value name, value default, counted, count default, help)
#define IPCMSIM_FAULTS(X)                                                                          \
	X(open, "fail-open", any_node, nullptr, 2, false, -1, "opening NODE fails with ENOENT")    \
	X(request, "fail-request", code, nullptr, 5, true, -1,                                     \
	  "request CODE fails (-1, EIO) COUNT times (default: always)")                            \
	X(write, "fail-write", node, "RESULT", -1, true, -1,                                       \
	  "writes on NODE return RESULT (default -1) instead of being taken, COUNT times "         \
	  "(default: always)")                                                                     \
	X(wait, "fail-wait", node, "ERRNO", 5, true, 1,                                            \
	  "waits (poll, select) on NODE fail with ERRNO (default 5, EIO) COUNT times (default "    \
	  "1); 4 (EINTR) interrupts")                                                              \
	X(read, "fail-read", node, "ERRNO", 5, false, 1,                                           \
	  "the next read on NODE fails with ERRNO (default 5)")                                    \
	X(no_buffers, "no-buffers", none, nullptr, 0, false, -1,                                   \
	  "the pool has no buffer to give (0x4920 gives -1)")                                      \
	X(bad_position, "bad-position", none, "POS", 0xFFFFF, true, 1,                             \
	  "buffer requests (0x4920) give position POS (default 0xFFFFF, past the pool's end) "     \
	  "and take no buffer, COUNT times (default 1); its return is accepted")

enum class Fault : uint8_t {
#define IPCMSIM_FAULT_KIND(kind, ...) kind,
	IPCMSIM_FAULTS(IPCMSIM_FAULT_KIND)
#undef IPCMSIM_FAULT_KIND
};

struct FaultInfo {
	Fault kind;
	const char *option; // without its "--"
	FaultTarget target;
	const char *value; // name of the value in the usage text, or nullptr
	int value_default;
	bool counted;
	int count_default;
	const char *help;
};

inline constexpr FaultInfo fault_table[] = {
#define IPCMSIM_FAULT_ROW(kind, option, target, value, value_default, counted, count_default,      \
                          help)                                                                    \
	{Fault::kind,   option,  FaultTarget::target, value,                                       \
	 value_default, counted, count_default,       help},
    IPCMSIM_FAULTS(IPCMSIM_FAULT_ROW)
#undef IPCMSIM_FAULT_ROW
};

inline constexpr const FaultInfo &fault_info(Fault kind)
{
	return fault_table[static_cast<int>(kind)];
}

} // namespace ipcmsim

#endif // IPCMSIM_FAULTS_HPP
