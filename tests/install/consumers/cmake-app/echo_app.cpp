// Sends a parameter message on the anonymous channel and waits for the
// companion core to send it back (ipcm_sim --echo=anon); then runs one of
// the exercise routines. Exit status 0 when both went right.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <ipcm.h>
#include <ipcm_exercise.h>

namespace
{

constexpr uint8_t kPort = 7;
constexpr uint8_t kMsgId = 3;
constexpr uint32_t kParam = 0x1234abcdu;

struct Inbox {
	std::mutex lock;
	std::condition_variable arrived;
	bool echoed = false;
};

// Runs on the library's receive thread.
int on_message(uintptr_t user_data, const AnonMsg *msg)
{
	auto *inbox = reinterpret_cast<Inbox *>(user_data);
	if (msg->port_id == kPort && msg->msg_id == kMsgId && msg->data_type == 1 &&
	    msg->data == kParam) {
		std::lock_guard<std::mutex> hold(inbox->lock);
		inbox->echoed = true;
		inbox->arrived.notify_all();
	}
	return 0;
}

} // namespace

int main()
{
	Inbox inbox;
	if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0) {
		std::fprintf(stderr, "echo_app: no IPCM driver\n");
		return 1;
	}
	ipcm_anon_register_handle(on_message, reinterpret_cast<uintptr_t>(&inbox));
	int sent = ipcm_anon_send_param(kPort, kMsgId, kParam);
	bool echoed;
	{
		std::unique_lock<std::mutex> hold(inbox.lock);
		echoed = inbox.arrived.wait_for(hold, std::chrono::seconds(5),
		                                [&] { return inbox.echoed; });
	}
	ipcm_anon_uninit();
	int loop = test_msg_get_buff_loop();
	ipcm_port_common_uninit();

	std::fprintf(stderr, "echo_app: send %d, echo %s, buffer loop %d\n", sent,
	             echoed ? "received" : "missing", loop);
	return sent == 0 && echoed && loop == 0 ? 0 : 1;
}
