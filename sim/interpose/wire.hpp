// SPDX-License-Identifier: MIT
//
// The wire format between the simulator and the interposer: the packets the
// engine puts on a node's socket besides descriptors, and the control socket
// between a preloaded interposer and the simulator process (the ipcm_sim
// runner).
//
// Control socket: SOCK_SEQPACKET, one request packet and one
// reply packet per call, fixed-width little-endian fields and no pointers,
// so that a 32-bit program (under emulation, too) talks to a 64-bit
// simulator. The reply to an open carries the program's new descriptor as
// SCM_RIGHTS.
#ifndef IPCM_SIM_INTERPOSE_WIRE_HPP
#define IPCM_SIM_INTERPOSE_WIRE_HPP

#include <atomic>
#include <cstdint>

namespace ipcmsim::wire
{

// ---- On a node's socket, beside the 8-byte descriptors.
// A read of this packet on a device descriptor fails with the errno in it.
constexpr char fault_magic[8] = {'I', 'P', 'C', 'M', 'S', 'I', 'M', 'F'};
// Sent when a wait fault is injected, so that a wait already blocked ends and
// sees the fault; the interposer takes it off the descriptor unread.
constexpr char wake_magic[8] = {'I', 'P', 'C', 'M', 'S', 'I', 'M', 'W'};
struct FaultPacket {
	char magic[8];
	int32_t result;
	int32_t err;
};
static_assert(sizeof(FaultPacket) == 16, "fault packet is 16 bytes");

// ---- The control socket.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is little-endian");

// Environment variable naming the control socket's descriptor number.
constexpr const char *env_fd = "IPCM_SIM_FD";

constexpr uint32_t version = 4;

enum Op : uint32_t {
	op_hello = 1,      // a = version; reply result = version, the shared
	                   // page's memfd attached
	op_open = 2,       // a = node, b = open flags; reply handle, fd attached
	op_close = 3,      // handle
	op_ioctl = 4,      // handle, a = code, b = by-value argument, data in/out
	op_write = 5,      // handle, len = bytes written, data = first of them,
	                   // b = 1 for a null buffer
	op_wait_fault = 6, // handle; reply result = errno or 0
	op_connect = 7,    // a new control socket (for a forked child) attached
	op_post = 8,       // as op_write, with no reply: a write whose result the
	                   // interposer knows (see Shared)
	op_pool = 9,       // reply result = 0, the pool space's memfd attached
	                   // (PoolSpace), or -1 when there is none
	op_settle = 10,    // the simulator takes the answers kept in the pool
	                   // space to its accounts, then replies: the room
	                   // for more
	op_identify = 11,  // len = a socket's inode; reply result = the node
	                   // whose open file it is the program's end of, and
	                   // handle, or -1: a descriptor inherited across exec
};

// The page the simulator shares with the interposers it serves, mapped
// from the memfd of the hello reply: what lets the interposer decide a
// write or a wait without a request. Bits are only ever set (a fault that
// may be planned); a word without them means that no such fault is planned
// for the node, so that an 8-byte write of a descriptor is accepted
// (accepted_write_result) and a wait has no fault to fail with.
// On the core node, planned_request means a request or a bad-position fault
// may be planned: the pool's requests are then all asked of the simulator.
enum Planned : uint32_t { planned_write = 1, planned_wait = 2, planned_request = 4 };
// The interposer also counts the packets the program takes off each node's
// socket (by handle, modulo read_slots), so that the simulator knows what
// was delivered without a request.
// Each packet taken also leaves in a ring of its slot when it was taken
// (CLOCK_MONOTONIC nanoseconds, bit 0 set when the library's uninit drain
// took it), which the simulator clears as it reads it; a packet whose stamp
// is not there (0, or overwritten by a later one) is timed when seen.
constexpr uint32_t read_slots = 1024, read_ring = 64;
struct Shared {
	std::atomic<uint32_t> planned[8]; // by node
	std::atomic<uint32_t> taken[read_slots];
	std::atomic<uint64_t> taken_at[read_slots][read_ring];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

constexpr uint32_t data_max = 256;

struct Request {
	uint32_t op;
	uint32_t handle;
	uint32_t a;
	uint32_t b;
	uint64_t len;  // write: the caller's length (data holds at most data_max)
	uint32_t size; // bytes of data that count
	uint32_t pad;
	uint8_t data[data_max];
};

struct Reply {
	int64_t result;
	int32_t err;
	uint32_t handle;
	uint32_t size;
	uint32_t pad;
	uint8_t data[data_max];
};

static_assert(sizeof(Request) == 288, "fixed request layout");
static_assert(sizeof(Reply) == 280, "fixed reply layout");

} // namespace ipcmsim::wire

#endif // IPCM_SIM_INTERPOSE_WIRE_HPP
