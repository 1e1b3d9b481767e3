// SPDX-License-Identifier: MIT
//
// The transport benchmark's program under the ipcm_sim runner: the library
// on the anonymous channel, measured as the benchmark asks on standard
// input, one command a line, answered on descriptor 3 (standard output
// carries the library's diagnostic lines):
//   rt K      K round trips (the runner echoes): "MEDIAN_NS MEAN_NS"
//   flood K   K one-way sends, then a pool request: "NS_PER_SEND"
//   echo S K LEN W   the echo load (echo_load.hpp): "MSGS_PER_S"
//   pid       this process's pid
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "echo_load.hpp"
#include "ipcm.h"
#include "transport_probe.hpp"

namespace
{

ipcmbench::Arrivals arrivals;

int on_message(uintptr_t, const AnonMsg *)
{
	arrivals.arrive();
	return 0;
}

bool send(uint32_t i)
{
	return ipcm_anon_send_param(3, 0, i) == 0;
}

} // namespace

int main()
{
	ipcm_set_log_level(1);
	FILE *answers = fdopen(3, "w");
	if (!answers || ipcm_port_common_init() < 0 || ipcm_anon_init() != 0 ||
	    ipcm_anon_register_handle(on_message, 0) != 0)
		return 1;
	char cmd[16];
	int k;
	while (std::scanf("%15s", cmd) == 1) {
		if (!std::strcmp(cmd, "pid")) {
			std::fprintf(answers, "%d\n", int(getpid()));
		} else if (!std::strcmp(cmd, "rt") && std::scanf("%d", &k) == 1) {
			ipcmbench::RoundTrips r = ipcmbench::round_trips(send, arrivals, k);
			std::fprintf(answers, "%.1f %.1f\n", r.median_ns, r.mean_ns);
		} else if (!std::strcmp(cmd, "flood") && std::scanf("%d", &k) == 1) {
			// A request after the sends returns once the runner took them.
			double ns = ipcmbench::flood(
			    send, [] { ipcm_release_buff_by_pos(ipcm_get_buff_to_pos(8)); }, k);
			std::fprintf(answers, "%.1f\n", ns);
		} else if (int s, w, len; !std::strcmp(cmd, "echo") &&
		                          std::scanf("%d %d %d %d", &s, &k, &len, &w) == 4) {
			double rate = ipcmbench::echo_throughput(s, k, uint32_t(len), w);
			std::fprintf(answers, "%.0f\n", rate);
			ipcm_anon_register_handle(on_message, 0);
		} else {
			break;
		}
		std::fflush(answers);
	}
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return 0;
}
