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

constexpr uint32_t version = 5;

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
	                   // interposer knows (see Shared); data = the 8 bytes
	                   // written, then pool answers as op_pool_post's
	op_take = 9,       // handle, a = size, b = lease wanted, len = the
	                   // program's thread; reply result = a new buffer's
	                   // position (as op_ioctl of IPCM_IOC_GET_BUFF), and
	                   // in data `size` bytes of lease: runs (two 32-bit
	                   // words: position, count) of more buffers of that
	                   // size the interposer may hand out itself, in that
	                   // order (see op_pool_post)
	op_pool_post = 10, // no reply: pool requests on the core node that
	                   // the interposer answered itself, report_bytes
	                   // each in data (handle, the request's code, two
	                   // words): a thread's end (code 0: its number; the
	                   // rest of its lease goes back), a buffer taken
	                   // from its lease (IPCM_IOC_GET_BUFF: position,
	                   // size), received buffers given back
	                   // (IPCM_IOC_RELEASE_BUFF: a position, and 0 or
	                   // a second position + 1), a cache
	                   // request (its range); an op_post carries them
	                   // too, after its descriptor
	op_identify = 11,  // len = a socket's inode; reply result = the node
	                   // whose open file it is the program's end of, and
	                   // handle, or -1: a descriptor inherited across exec
	op_pool_sync = 12, // as op_pool_post, with a reply (result 0) once the
	                   // answers are in the accounts
};

// The page the simulator shares with the interposers it serves, mapped
// from the memfd of the hello reply: what lets the interposer decide a
// write or a wait without a request. Bits are only ever set (a fault that
// may be planned); a word without them means that no such fault is planned
// for the node, so that an 8-byte write of a descriptor is accepted
// (accepted_write_result) and a wait has no fault to fail with.
// On the core node, planned_request means a request, a bad-position or a
// no-buffers fault may be planned: the pool's requests are then all asked of
// the simulator.
// Nothing on the page decides a buffer's owner: the pool's accounts are the
// simulator's alone, and what the interposer answers itself it reports
// (op_pool_post) for the simulator to check.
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
	uint64_t len;   // write: the caller's length (data holds at most data_max)
	uint32_t size;  // bytes of data that count
	uint32_t flags; // request_*
	uint8_t data[data_max];
};

// A pool request asked of the simulator (op_ioctl with this flag, op_take)
// ends the lease of the asking thread (its number in len) first: what the
// interposer held of it unused goes back to the pool, so that the answer is
// the one a driver keeping every buffer itself would give. Each thread of a
// program has a lease of its own.
constexpr uint32_t request_end_lease = 1;
// Buffers a lease holds at most, and the runs of them one reply's data
// holds (a run: the first buffer's position and how many follow it, each
// right after the one before).
constexpr uint32_t lease_max = 1024, lease_runs = data_max / 8;
// Bytes of one pool answer reported (op_pool_post).
constexpr uint32_t report_bytes = 16;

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
