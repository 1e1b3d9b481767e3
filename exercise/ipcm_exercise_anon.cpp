// SPDX-License-Identifier: MIT
//
// Anonymous-channel exercises: two pattern senders and the validating
// handler that tests the same patterns in every message that arrives.
//
// Buffer messages: every payload byte is msg_id + IPCM_EXERCISE_FILL_ADDEND.
// Parameter messages: param is IPCM_EXERCISE_PATTERN_BASE + port_id + msg_id.
// The pattern travels with the message, so no list of what was sent is kept.

#include <cstdint>
#include <cstring>

#include "capture/fields.hpp"
#include "exercise_util.h"
#include "ipcm.h"
#include "ipcm/log.hpp"
#include "ipcm_exercise.h"
#include "thread_annotations.hpp"

namespace
{

constexpr int kSendMsgPasses = 100;
constexpr uint8_t kSendMsgPort = 2;
constexpr int kParamPortFirst = 2;
constexpr int kParamPortLast = 254;
constexpr int kParamPortStep = 15;
constexpr int kParamIdFirst = 0;
constexpr int kParamIdLast = 126;
constexpr int kParamIdStep = 9;
constexpr uint32_t kSendPauseUs = 20000;
constexpr uint32_t kParamSettleUs = 1000000;

// The exercise hook and its user data, read by the receive thread as one
// pair; the lock is held only to copy them. Constant-initialised: valid
// before any constructor runs.
struct Hook {
	AnonMsgHandler handler;
	uintptr_t user_data;
};
constinit ipcm_sync::Mutex hook_mu;
constinit Hook hook_pair IPCM_GUARDED_BY(hook_mu){nullptr, 0};

void store_hook(Hook h)
{
	ipcm_sync::Lock l(hook_mu);
	hook_pair = h;
}

Hook load_hook()
{
	ipcm_sync::Lock l(hook_mu);
	return hook_pair;
}

uint8_t fill_value(unsigned msg_id)
{
	return static_cast<uint8_t>(msg_id + IPCM_EXERCISE_FILL_ADDEND);
}

uint32_t param_pattern(unsigned port_id, unsigned msg_id)
{
	return IPCM_EXERCISE_PATTERN_BASE + port_id + msg_id;
}

} // namespace

extern "C" {

int anon_test_init(void)
{
	int ret = ipcm_anon_init();
	if (ret != 0) {
		ipcm_err("======anon test ipcm_anon_init fail:%d.\n", ret);
		return ret;
	}
	ret = ipcm_anon_register_handle(_anon_msg_process, IPCM_EXERCISE_REG_MAGIC);
	if (ret != 0) {
		ipcm_err("======anon test ipcm_anon_register_handle fail:%d.\n", ret);
		ipcm_anon_uninit();
		return ret;
	}
	return 0;
}

int anon_test_uninit(void)
{
	return ipcm_anon_uninit();
}

int anon_test_register_handle_hook(AnonMsgHandler hook, uintptr_t user_data)
{
	if (hook == nullptr) {
		ipcm_err("register hook fail, hook is null.\n");
		return -1;
	}
	store_hook({hook, user_data});
	return 0;
}

int _anon_msg_process(uintptr_t user_data, const AnonMsg *msg)
{
	if (user_data != IPCM_EXERCISE_REG_MAGIC) {
		ipcm_err("======anon test fail, reg handle magic err.\n");
		return -1;
	}
	if (msg == nullptr) {
		ipcm_err("======anon test fail, handle data is null.\n");
		return -1;
	}

	int result = 0;
	const Hook hook = load_hook();
	if (hook.handler != nullptr) {
		result = hook.handler(hook.user_data, msg);
		if (result == 1)
			return 0; /* taken over by the hook */
	}

	unsigned port_id = msg->port_id;
	unsigned msg_id = msg->msg_id;
	unsigned data_type = msg->data_type;
	uintptr_t data = msg->data;
	uint32_t len = msg->len;

	ipcm_info("anon recv port_id(%u) msg_id(%u) data_type(%u) data(%lx) len(%u)\n", port_id,
	          msg_id, data_type, static_cast<unsigned long>(data), len);

	if (data_type == 0) {
		if (len != 0 && data == 0) {
			ipcm_err("======anon test fail, handle data is null.\n");
			return -1;
		}
		const auto *payload = reinterpret_cast<const uint8_t *>(data);
		unsigned expect = fill_value(msg_id);
		for (uint32_t i = 0; i < len; i++) {
			if (payload[i] != expect) {
				ipcm_err("======anon recv data fail, data_type(%d), data[%d](%x), "
				         "except(%x)\n",
				         static_cast<int>(data_type), static_cast<int>(i),
				         static_cast<unsigned>(payload[i]), expect);
				result = -1;
			}
		}
	} else {
		uint32_t expect = param_pattern(port_id, msg_id);
		if (data != static_cast<uintptr_t>(expect)) {
			ipcm_err("======anon recv data fail, data_type(%d), data(%lx) except(%x)\n",
			         static_cast<int>(data_type), static_cast<unsigned long>(data),
			         static_cast<unsigned>(expect));
			result = -1;
		}
	}
	return result;
}

int anon_test_send_msg(void)
{
	int ret = 0;
	MsgData msg;
	std::memset(&msg, 0, sizeof(msg));

	for (int i = 0; i < kSendMsgPasses; i++) {
		msg.port_id = kSendMsgPort;
		msg.msg_id = static_cast<uint8_t>(i % 128);
		msg.func_type = 0;

		int32_t size = test_size_table[i % test_size_count];
		void *buf = ipcm_get_buff(size);
		if (buf == nullptr) {
			ipcm_err("ipcm get buf fail.\n");
		} else {
			std::memset(buf, fill_value(msg.msg_id), static_cast<size_t>(size));
			int packed = ipcm_data_packed(buf, size, &msg);
			if (packed != 0) {
				/* No descriptor for this buffer: it is still ours. */
				ipcm_err(
				    "======ipcm_data_packed fail ret:%d, msg_id(%u) not sent\n",
				    packed, unsigned(msg.msg_id));
				ipcm_release_buff(buf);
			} else if ((ret = ipcm_anon_send_msg(&msg)) != 0) {
				ipcm_err(
				    "======ipcm_anon_send_msg send fail msg:%lx ret:%d\n",
				    static_cast<unsigned long>(ipcmcap::decode_record(msg).head()),
				    ret);
				/* The driver did not take it: the buffer is still ours. */
				ipcm_release_buff(buf);
			}
		}
		ipcm_exercise::sleep_us(kSendPauseUs);
	}
	return ret;
}

int anon_test_send_param(void)
{
	int ret = 0;

	for (int p = kParamPortFirst; p <= kParamPortLast; p += kParamPortStep) {
		for (int m = kParamIdFirst; m <= kParamIdLast; m += kParamIdStep) {
			ret = ipcm_anon_send_param(static_cast<uint8_t>(p), static_cast<uint8_t>(m),
			                           param_pattern(p, m));
			if (ret != 0)
				ipcm_err("======anon send param fail, i(%d) j(%d) except(0) "
				         "ret(%d).\n",
				         p, m, ret);
			ipcm_exercise::sleep_us(kSendPauseUs);
		}
	}
	ipcm_exercise::sleep_us(kParamSettleUs);
	return ret;
}

} // extern "C"
