// SPDX-License-Identifier: MIT
//
// The soak test's program under the ipcm_sim runner: COUNT one-way
// parameter messages on the anonymous channel, counted as the library
// reports them sent; at message CHECKPOINT and at the end, once the runner
// has taken every send so far (a pool request after them returns only
// then), the resident memory of the runner (the parent). Prints
//   flood: sent N
//   flood: runner_rss_kb AT KB      (AT the checkpoint, then COUNT)
// and exits 0 when every send succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ipcm.h"

namespace
{

long rss_kb(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *f = std::fopen(path.c_str(), "r");
	if (!f)
		return -1;
	char line[256];
	long kb = -1;
	while (std::fgets(line, sizeof line, f))
		if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
			break;
	std::fclose(f);
	return kb;
}

// Returns once the runner has taken every send before it.
bool settle()
{
	int pos = ipcm_get_buff_to_pos(8);
	return pos >= 0 && ipcm_release_buff_by_pos(pos) == 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	const unsigned long count = std::strtoul(argv[1], nullptr, 10);
	const unsigned long checkpoint = std::strtoul(argv[2], nullptr, 10);
	ipcm_set_log_level(1);
	if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0)
		return 1;
	unsigned long sent = 0;
	for (unsigned long i = 1; i <= count; i++) {
		if (ipcm_anon_send_param(3, uint8_t(i & 0x7f), uint32_t(i)) == 0)
			sent++;
		if (i == checkpoint || i == count) {
			if (!settle())
				return 1;
			std::printf("flood: runner_rss_kb %lu %ld\n", i, rss_kb(getppid()));
		}
	}
	std::printf("flood: sent %lu\n", sent);
	std::fflush(stdout);
	ipcm_anon_uninit();
	ipcm_port_common_uninit();
	return sent == count ? 0 : 1;
}
