/* SPDX-License-Identifier: MIT */
/*
 * The port core: the core node, the mapping of the companion core's window
 * (with the pool inside it), pool buffers, cache requests and descriptor
 * packing.
 *
 * Addresses and positions are related in 32-bit arithmetic that wraps:
 *   user address of pool position pos = pool_base + pos_offset + pos
 *   user address of physical p        = map_rtos_base + (p - rtos_addr)
 */
#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ipcm.h"
#include "ipcm_driver.h"
#include "ipcm_log.h"
#include "ipcm_private.h"

// Keeps one shared record of descriptors, base addresses and sizes, which ipcm_port_common_init
// fills and ipcm_port_common_uninit clears. An outgoing buffer goes from ipcm_get_buff through
// ipcm_data_packed, which checks and flushes it and fills in a descriptor, to
// ipcm_common_send_msg, which writes that descriptor to the core node. A received descriptor is
// turned back into an address by ipcm_get_msg_data. Set-up has to come first: until the pool is
// mapped, the range checks fail and the address look-ups return null. No lock guards the record.
static_assert(sizeof(off_t) == 8, "the window lies above 2 GiB: build with 64-bit file offsets");

// Constant-initialised, so both descriptors already read IPCM_FD_NONE before any dynamic
// initialiser in the program runs.
constinit IpcmPortCommon ipcm_port_common = {
    IPCM_FD_NONE, IPCM_FD_NONE, nullptr, nullptr, 0, 0, 0, 0, 0};

namespace
{

using PortCommon = IpcmPortCommon;

// The closed state that tear-down copies back; it has to stay equal to the initial value above.
constexpr PortCommon port_common_none = {
    IPCM_FD_NONE, IPCM_FD_NONE, nullptr, nullptr, 0, 0, 0, 0, 0};

constexpr PortCommon &port_common = ipcm_port_common;

/* A by-value request argument, the same on 32-bit and 64-bit targets. */
inline unsigned long by_value(uint32_t v)
{
	// Widening from uint32_t zero-extends, so a position of -1 reaches the driver as 0xffffffff on
	// 64-bit targets too.
	return v;
}

inline int core_request(unsigned long code, unsigned long arg)
{
	int rc = ioctl(port_common.core_fd, code, arg);
	if (rc < 0) [[unlikely]]
		ipcm_note_failure(IPCM_CALL_REQUEST, errno);
	return rc;
}

inline int core_request(unsigned long code, void *arg)
{
	int rc = ioctl(port_common.core_fd, code, arg);
	if (rc < 0) [[unlikely]]
		ipcm_note_failure(IPCM_CALL_REQUEST, errno);
	return rc;
}

/* Pool position 0, as a user address. */
inline uintptr_t pos_base()
{
	return reinterpret_cast<uintptr_t>(port_common.pool_base) + port_common.pos_offset;
}

/* Distance of a user address from pool position 0, at the pointer's width. */
inline uintptr_t addr_offset(const void *data)
{
	// An address below position 0 wraps to a huge value: 16 bytes below gives ...fff0. One
	// upper-bound test therefore rejects addresses on both sides.
	return reinterpret_cast<uintptr_t>(data) - pos_base();
}

inline uint32_t addr_to_pos(const void *data)
{
	// Cuts the distance to 32 bits, so far-off addresses can alias a valid position;
	// ipcm_data_packed tests the full width first.
	return static_cast<uint32_t>(addr_offset(data));
}

/* The user address of a position inside the mapped pool (its end included), or null. */
inline void *pos_to_addr(uint32_t pos)
{
	// A length of 0 lets the end itself pass: with pool_size 0x1000 and pos_offset 0x100, position
	// 0xf00 has an address and 0xf01 gives null.
	if (!ipcm_pool_range_ok(pos, 0))
		return nullptr;
	return reinterpret_cast<void *>(pos_base() + pos);
}

/*
 * Gives up whatever the port core holds, the mapping, /dev/mem and the core
 * node, and clears the record: the tear-down, and the one way back from
 * every step of a set-up that failed.
 */
void port_release(PortCommon &pc)
{
	if (pc.map_rtos_base)
		munmap(pc.map_rtos_base, pc.rtos_size);
	if (pc.mem_fd != IPCM_FD_NONE)
		close(pc.mem_fd);
	if (pc.core_fd != IPCM_FD_NONE)
		close(pc.core_fd);
	pc = port_common_none;
}

int cache_request(unsigned long code, void *data, int len)
{
	// The driver is given a pool position and a length, not a user address.
	CacheRange range = {addr_to_pos(data), static_cast<uint32_t>(len)};
	return core_request(code, &range);
}

uint32_t pool_tail(uint32_t back)
{
	const PortCommon &pc = port_common;
	// A pool that is unmapped or shorter than back yields 0, which a caller cannot tell from a
	// stored zero word.
	if (!pc.pool_base || pc.pool_size < back)
		return 0;
	uint32_t word;
	// Copied bytewise because the pool's end need not be aligned for a uint32_t. With pool_size
	// 0x1000 and back 16, the word starts at offset 0xff0.
	std::memcpy(&word, pc.pool_base + (pc.pool_size - back), sizeof(word));
	return word;
}

int ctl_request(unsigned long code, uint8_t value)
{
	// Values of 5 and above wrap into 0..4 instead of being refused: 7 is sent as 2.
	return core_request(code, by_value(value % 5u));
}

} // namespace

extern "C" {

/* ---- Set-up and tear-down ---- */

int pool_get_param(void)
{
	// The results are ORed, so both requests run even if the first fails; the sum is only good for
	// a test against 0, not as an error code.
	int ret = 0;
	ret |= core_request(IPCM_IOC_POOL_ADDR, &port_common.ipcm_pool_addr);
	ret |= core_request(IPCM_IOC_POOL_SIZE, &port_common.pool_size);
	ipcm_info("ipcm_pool_addr= 0x%x, size = 0x%x\n", port_common.ipcm_pool_addr,
	          port_common.pool_size);
	return ret;
}

int rtos_get_param(void)
{
	int ret = 0;
	ret |= core_request(IPCM_IOC_RTOS_ADDR, &port_common.rtos_addr);
	ret |= core_request(IPCM_IOC_RTOS_SIZE, &port_common.rtos_size);
	ipcm_info("freertos addr = 0x%x, size = 0x%x\n", port_common.rtos_addr,
	          port_common.rtos_size);
	return ret;
}

int ipcm_port_common_init(void)
{
	PortCommon &pc = port_common;

	int fd = ipcm_open_node(__func__, pc.core_fd != IPCM_FD_NONE, "port core already set up.\n",
	                        IPCM_DEV_CORE, &pc.mem_fd);
	if (fd < 0)
		return fd;
	pc.core_fd = fd;

	/*
	 * The one way back from every later step: whatever the set-up took so
	 * far is in the record, and errno stays the failed call's.
	 */
	auto fail = [] {
		const int err = errno;
		port_release(port_common);
		errno = err;
		return -1;
	};

	int pool_ret = pool_get_param();
	int rtos_ret = rtos_get_param();
	if (pool_ret != 0 || rtos_ret != 0)
		return fail();

	void *map = mmap(nullptr, pc.rtos_size, PROT_READ | PROT_WRITE, MAP_SHARED, pc.mem_fd,
	                 static_cast<off_t>(pc.rtos_addr));
	if (map == MAP_FAILED) {
		ipcm_failed(IPCM_CALL_MAP, -1);
		ipcm_err("map_rtos_base mmap err.\n");
		return fail();
	}
	/* The mapping keeps the memory reachable; its descriptor is not needed. */
	close(pc.mem_fd);
	pc.mem_fd = IPCM_FD_NONE;
	uint8_t *base = static_cast<uint8_t *>(map);
	pc.map_rtos_base = base;

	/* Every pool address handed out later must lie inside the mapping. */
	if (pc.ipcm_pool_addr < pc.rtos_addr ||
	    uint64_t(pc.ipcm_pool_addr) + pc.pool_size > uint64_t(pc.rtos_addr) + pc.rtos_size) {
		ipcm_err("pool(0x%x, 0x%x) outside freertos window(0x%x, 0x%x)\n",
		         pc.ipcm_pool_addr, pc.pool_size, pc.rtos_addr, pc.rtos_size);
		ipcm_refuse(-EINVAL);
		return fail();
	}
	pc.pool_base = base + (pc.ipcm_pool_addr - pc.rtos_addr);
	ipcm_debug("map_rtos_base:%p\n", map);

	/*
	 * The result is not examined: pos_offset keeps what the driver left
	 * (0 at first). Not through core_request(), so that a set-up that
	 * succeeds leaves the failure record as it was.
	 */
	ioctl(pc.core_fd, IPCM_IOC_POS_OFFSET, &pc.pos_offset);
	if (pc.pos_offset >= pc.pool_size) {
		ipcm_err("pos_offset(0x%x) outside pool(0x%x, 0x%x)\n", pc.pos_offset,
		         pc.ipcm_pool_addr, pc.pool_size);
		ipcm_refuse(-EINVAL);
		return fail();
	}
	return pc.core_fd;
}

int ipcm_port_common_uninit(void)
{
	port_release(port_common);
	return 0;
}

void *ipcm_get_user_addr(uint32_t paddr)
{
	const PortCommon &pc = port_common;
	if (!pc.map_rtos_base) {
		ipcm_err("paddr(%x) invalid, freertos window not mapped\n", paddr);
		return ipcm_refuse_null(EFAULT);
	}
	if (paddr < pc.rtos_addr) {
		ipcm_err("paddr(%x) invalid, min is %x\n", paddr, pc.rtos_addr);
		return ipcm_refuse_null(EFAULT);
	}
	if (paddr - pc.rtos_addr >= pc.rtos_size) {
		ipcm_err("paddr(%x) invalid, max is %x\n", paddr, pc.rtos_addr + pc.rtos_size - 1u);
		return ipcm_refuse_null(EFAULT);
	}
	return pc.map_rtos_base + (paddr - pc.rtos_addr);
}

int ipcm_get_layout(IpcmLayout *layout)
{
	if (!layout) {
		ipcm_err("layout is null.\n");
		return ipcm_refuse(-EFAULT);
	}
	const PortCommon &pc = port_common;
	if (!pc.map_rtos_base) {
		ipcm_err("port core not set up.\n");
		return ipcm_refuse(-EBADF);
	}
	*layout = {pc.rtos_addr, pc.rtos_size,  pc.ipcm_pool_addr,
	           pc.pool_size, pc.pos_offset, pc.map_rtos_base};
	return 0;
}

uint32_t ipcm_pool_tail_16(void)
{
	return pool_tail(16);
}

uint32_t ipcm_pool_tail_12(void)
{
	return pool_tail(12);
}

uint32_t ipcm_pool_tail_8(void)
{
	return pool_tail(8);
}

/* ---- Pool buffers ---- */

int ipcm_get_buff_to_pos(int size)
{
	int pos = core_request(IPCM_IOC_GET_BUFF, by_value(static_cast<uint32_t>(size)));
	ipcm_debug("get buff pos(%d)\n", pos);
	return pos;
}

int ipcm_release_buff_by_pos(int pos)
{
	ipcm_debug("release buff pos(%d)\n", pos);
	return core_request(IPCM_IOC_RELEASE_BUFF, by_value(static_cast<uint32_t>(pos)));
}

/* The same function under a name of the library's own (see ipcm_private.h). */
int ipcm_pool_release(int pos) __attribute__((alias("ipcm_release_buff_by_pos")));

void *ipcm_get_buff(int size)
{
	int pos = ipcm_get_buff_to_pos(size);
	ipcm_debug("get buff pos(%d)\n", pos);
	if (pos < 0)
		return nullptr;
	void *addr = ipcm_pool_range_ok(static_cast<uint32_t>(pos), static_cast<uint32_t>(size))
	                 ? pos_to_addr(static_cast<uint32_t>(pos))
	                 : nullptr;
	if (!addr) {
		/* A buffer not wholly inside the mapping is none: give it back. */
		ipcm_err("get buff pos(%d) outside pool(0x%x)\n", pos, port_common.pool_size);
		ipcm_pool_release(pos);
		return ipcm_refuse_null(EFAULT);
	}
	return addr;
}

int ipcm_release_buff(void *data)
{
	if (!data) {
		ipcm_err("data is null.\n");
		return ipcm_refuse(-EINVAL);
	}
	return ipcm_pool_release(static_cast<int>(addr_to_pos(data)));
}

int ipcm_inv_data(void *data, int len)
{
	if (!data) {
		ipcm_err("data is null.\n");
		return ipcm_refuse(-EINVAL);
	}
	return cache_request(IPCM_IOC_INVALIDATE, data, len);
}

int ipcm_flush_data(void *data, int len)
{
	if (!data) {
		ipcm_err("data is null.\n");
		return ipcm_refuse(-EINVAL);
	}
	return cache_request(IPCM_IOC_FLUSH, data, len);
}

/* ---- Descriptor ---- */

int ipcm_data_packed(void *data, int len, MsgData *msg)
{
	if (!data || !msg) {
		ipcm_err("data(%p) or msg(%p) is null.\n", data, static_cast<void *>(msg));
		return ipcm_refuse(-EFAULT);
	}
	if (len < 0 || static_cast<uint32_t>(len) > IPCM_MSG_LEN_MAX) {
		ipcm_err("len(%d) invalid, max is %u\n", len, IPCM_MSG_LEN_MAX);
		return ipcm_refuse(-EINVAL);
	}
	const uintptr_t offset = addr_offset(data);
	const uint32_t pos = static_cast<uint32_t>(offset);
	if (offset > IPCM_MSG_POS_MAX) {
		ipcm_err("data(%p) pos(0x%x) invalid, max is 0x%x\n", data, pos, IPCM_MSG_POS_MAX);
		return ipcm_refuse(-EINVAL);
	}
	if (!ipcm_pool_range_ok(pos, static_cast<uint32_t>(len))) {
		ipcm_err("data(%p) len(%d) outside pool(0x%x)\n", data, len, port_common.pool_size);
		return ipcm_refuse(-EINVAL);
	}
	/* The companion core must not read the payload before it is flushed. */
	const int ret = ipcm_flush_data(data, len);
	if (ret < 0) {
		ipcm_err("flush data(%p) len(%d) fail:%d\n", data, len, ret);
		return ret;
	}
	msg->pos = pos;
	msg->len = static_cast<uint32_t>(len);
	return 0;
}

void *ipcm_get_msg_data(const MsgData *msg)
{
	if (!msg) {
		ipcm_err("data is null.\n");
		return ipcm_refuse_null(EFAULT);
	}
	void *addr = pos_to_addr(msg->pos);
	if (!addr) {
		ipcm_err("pos(0x%x) outside pool(0x%x)\n", unsigned(msg->pos),
		         port_common.pool_size);
		return ipcm_refuse_null(EFAULT);
	}
	return addr;
}

void *ipcm_pos_to_addr(uint32_t pos)
{
	void *addr = pos_to_addr(pos);
	if (!addr) [[unlikely]]
		return ipcm_refuse_null(EFAULT);
	return addr;
}

int ipcm_common_send_msg(const MsgData *msg)
{
	if (!msg) {
		ipcm_err("data is null.\n");
		/* -1 as the interface has always given it; the record tells. */
		ipcm_note_failure(IPCM_CALL_LIBRARY, EFAULT);
		return -1;
	}
	int rc = static_cast<int>(write(port_common.core_fd, msg, sizeof(*msg)));
	if (rc < 0)
		ipcm_failed(IPCM_CALL_WRITE, rc);
	return rc;
}

int ipcm_ctl_4c(uint8_t value)
{
	return ctl_request(IPCM_IOC_CTL_4C, value);
}

int ipcm_ctl_4d(uint8_t value)
{
	return ctl_request(IPCM_IOC_CTL_4D, value);
}

void *port_get_msg_fn(uint32_t msg_id, const proc_info *info)
{
	if (!info) {
		ipcm_err("proc_info is null\n");
		return ipcm_refuse_null(EINVAL);
	}
	const uint32_t count = info->entries ? info->entry_count : 0;
	for (uint32_t i = 0; i < count; i++) {
		if (info->entries[i].msg_id == msg_id)
			return reinterpret_cast<void *>(info->entries[i].handler);
	}
	ipcm_warn("msg_id:%u not register func, port id:%u\n", msg_id, info->port_id);
	return nullptr;
}

} /* extern "C" */
