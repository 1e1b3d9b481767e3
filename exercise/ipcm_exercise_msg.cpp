// SPDX-License-Identifier: MIT
//
// Message-channel and pool exercises: open/close loops, buffer sweeps, timed
// replies to port 1 and a receive loop that answers what it receives.

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exercise_util.h"
#include "ipcm.h"
#include "ipcm/log.hpp"
#include "ipcm_exercise.h"

extern "C" {

// Exercises that open and close the message channel, take and return pool buffers, and answer
// incoming messages. test_recv_msg_loop waits on the channel's descriptor and answers what it
// reads through test_send_msg, numbering the answers so that the other side can check them. A
// buffer taken from the pool has to be released here unless a write accepted it. Many failures are
// only logged as err lines, not returned, so a caller has to watch the log as well as the result.
const int32_t test_size_table[15] = {32,  60,  64,  80,  120, 128,  200, 256,
                                     300, 500, 512, 600, 800, 1000, 1024};
// Has to equal the number of table entries, since the sweeps index with i % test_size_count. Pass
// 15 starts again at 32, and pass 99 uses entry 9, which is 500.
const int32_t test_size_count = 15;

} // extern "C"

namespace
{

constexpr int kLoopPasses = 100;
constexpr int kBurstCount = 8;
// All eight are held at once, so one burst asks the pool for 3568 bytes in total.
constexpr int kBurstSizes[kBurstCount] = {16, 32, 64, 128, 256, 512, 1024, 1536};
constexpr int kRecvWaitMs = 2000;
constexpr uint32_t kRecvPauseUs = 20000;

// Size of pass i of a sweep over test_size_table.
int32_t sweep_size(int i)
{
	return test_size_table[i % test_size_count];
}

} // namespace

extern "C" {

// Microseconds from a clock that is not moved by setting the system time, so two values can be
// subtracted; 0 if the clock cannot be read. For example, 12 s and 345678901 ns give 12345678.
uint64_t get_timestamp(void)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The result is that of the last close. Failures in earlier passes, and failures to open, show
// only as err lines.
int test_msg_init_loop(void)
{
	int ret = 0;

	for (int i = 0; i < kLoopPasses; i++) {
		int fd = ipcm_msg_init();
		if (fd < 0)
			ipcm_err("UT IPCM ipcm_msg_init fail:%d.\n", fd);
		ret = ipcm_msg_uninit();
		if (ret != 0)
			ipcm_err("UT IPCM ipcm_msg_uninit fail:%d.\n", ret);
	}
	return ret;
}

int test_msg_get_buff_loop(void)
{
	int ret = 0;

	for (int i = 0; i < kLoopPasses; i++) {
		void *buf = ipcm_msg_get_buff(sweep_size(i));
		/* A missing buffer goes to the release, which refuses it. */
		ret = ipcm_msg_release_buff(buf);
		if (ret != 0)
			ipcm_err("UT IPCM ipcm_msg_release_buff fail:%d\n", ret);
	}
	return ret;
}

// Takes the whole burst before it returns any of it, which the one-at-a-time sweep above does not
// do. The result is 0 in every case.
int test_get_buff(void)
{
	void *addr[kBurstCount] = {};

	for (int i = 0; i < kLoopPasses; i++) {
		for (int k = 0; k < kBurstCount; k++) {
			addr[k] = ipcm_msg_get_buff(kBurstSizes[k]);
			ipcm_info("size(%d) addr(0x%p)\n", kBurstSizes[k], addr[k]);
		}
		for (int k = 0; k < kBurstCount; k++) {
			ipcm_msg_release_buff(addr[k]);
			addr[k] = nullptr;
		}
	}
	return 0;
}

// Runs the second exercise even if the first failed, and has no result of its own.
void ipcm_test_common(void)
{
	int ret = test_msg_get_buff_loop();
	if (ret != 0)
		ipcm_err("IPCM UT test_msg_get_buff_loop fail:%d\n", ret);
	ret = test_get_buff();
	if (ret != 0)
		ipcm_err("IPCM UT test_get_buff fail:%d\n", ret);
}

// msg_type 0 sends a pool buffer, any other value a parameter message. The result is 0 even when
// nothing was sent.
int test_send_msg(uint8_t msg_id, uint8_t msg_type, int32_t count)
{
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));
	uint64_t t1 = get_timestamp();

	msg.port_id = IPCM_EXERCISE_REPLY_PORT;
	// Only the low 7 bits go out: 200 is sent as 72, while the log lines show the 200 that was
	// passed in.
	msg.msg_id = msg_id & 0x7f;
	if (msg_type == 0) {
		auto *buf = static_cast<uint8_t *>(ipcm_msg_get_buff(IPCM_EXERCISE_REPLY_LEN));
		if (buf == nullptr) {
			ipcm_err("ipcm get buf fail, msgid(%d) count(%d) not sent.\n", msg_id,
			         count);
			return 0;
		}
		// The bytes after the count byte must be zero: the RecvLoop scenario counts a reply with
		// anything else there as a problem.
		std::memset(buf, 0, IPCM_EXERCISE_REPLY_LEN);
		msg.func_type = 0;
		// Lowest byte first, whatever the byte order of the host: 0x0102 is stored as 02 01 and
		// then six zeros.
		for (int b = 0; b < 8; b++)
			buf[b] = static_cast<uint8_t>(t1 >> (8 * b));
		// Keeps the low 8 bits only, so a count of 300 arrives as 44.
		buf[IPCM_EXERCISE_REPLY_COUNT_BYTE] = static_cast<uint8_t>(count);
		int packed = ipcm_msg_data_packed(buf, IPCM_EXERCISE_REPLY_LEN, &msg);
		if (packed != 0) {
			/* No descriptor for this buffer: it is still ours. */
			ipcm_err("ipcm_msg_data_packed fail:%d, msgid(%d) count(%d) not sent.\n",
			         packed, msg_id, count);
			ipcm_msg_release_buff(buf);
		} else if (ipcm_msg_write_msg(&msg) < 0) {
			/* A refused write leaves the buffer with us: give it back. */
			ipcm_msg_release_buff(buf);
		}
	} else {
		msg.func_type = 1;
		msg.param = ipcm_exercise_reply_param(count);
		ipcm_msg_write_msg(&msg);
	}

	uint64_t t2 = get_timestamp();
	ipcm_info("msg send msgid(%d) msg_type(%d) count(%d) t1(%llu) t2(%llu) diff(%llu)\n",
	          msg_id, msg_type, count, static_cast<unsigned long long>(t1),
	          static_cast<unsigned long long>(t2), static_cast<unsigned long long>(t2 - t1));
	return 0;
}

// Ends after IPCM_EXERCISE_RECV_ANSWERS answers. A timeout does not count towards them, so with no
// traffic the loop keeps waiting.
int test_recv_msg_loop(int fd, uint8_t read_mode)
{
	int answered = 0;
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));

	if (fd < 0) {
		/* Nothing to wait on: the wait cannot succeed. */
		std::puts("SELECT error");
		return 0;
	}

	while (answered < IPCM_EXERCISE_RECV_ANSWERS) {
		struct pollfd pfd;
		pfd.fd = fd;
		pfd.events = POLLIN;
		pfd.revents = 0;

		int r = poll(&pfd, 1, kRecvWaitMs);
		// poll() reports a descriptor that is not open through POLLNVAL and a positive result, not
		// through -1, so both have to be tested.
		if (r == -1 || (r > 0 && (pfd.revents & POLLNVAL))) {
			std::puts("SELECT error");
			break;
		}
		if (r == 0)
			std::puts("SELECT timeout");

		/* Readable as a read set sees it: data, hang-up or error. */
		if (r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
			if (read_mode == 0) {
				uintptr_t data = 0;
				// One read returns at most one piece of a payload, and each piece gets an answer.
				// With pieces of 128 bytes, a payload of 300 is read as 128, 128 and 44 and so
				// uses up three answers.
				int n = ipcm_msg_read_data(&data, IPCM_EXERCISE_RECV_PIECE);
				if (n < 0) {
					std::printf("read ERR[%d]\n", r);
					break;
				}
				test_send_msg(ipcm_exercise_answer_msg_id(answered, read_mode), 0,
				              answered);
				// Raised only after the reply, because the old value supplies both the reply's
				// msg_id and its count; the first answer is number 0.
				answered++;
			} else if (ipcm_msg_read_msg(&msg) >= 0) {
				std::puts("Recv msg:");
				std::printf("\tport_id(%d)\n", msg.port_id);
				std::printf("\tmsg_id(%d)\n", msg.msg_id);
				std::printf("\tfunc_type(%d)\n", msg.func_type);
				std::printf("\tparam(%x)\n", msg.param);
				test_send_msg(ipcm_exercise_answer_msg_id(answered, read_mode), 1,
				              answered);
				answered++;
			}
		}
		ipcm_exercise::sleep_us(kRecvPauseUs);
	}
	return 0;
}

} // extern "C"
