// The port core against the in-process simulator, linked through
// ipcm-sim.pc: it starts on a working driver and fails without /dev/mem.
#include <cstdio>

#include <ipcm.h>
#include <ipcmsim/simulator.hpp>

static int failures;

static void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "FAILED: %s\n", what);
		failures++;
	}
}

int main()
{
	{
		ipcmsim::Simulator sim;
		check(ipcm_port_common_init() >= 0, "init on the simulator");
		void *buf = ipcm_get_buff(16);
		check(buf != nullptr, "a pool buffer");
		check(buf && ipcm_release_buff(buf) == 0, "its release");
		check(ipcm_port_common_uninit() == 0, "uninit");
		check(sim.accounts().taken == 1 && sim.accounts().returned == 1, "accounts");
		check(sim.exit_violations().empty(), "no violations");
	}
	{
		ipcmsim::Simulator sim;
		sim.fail_open(ipcmsim::Node::mem);
		check(ipcm_port_common_init() < 0, "init without /dev/mem fails");
		ipcm_port_common_uninit();
	}
	std::printf("hello_test: %s\n", failures ? "FAILED" : "passed");
	return failures ? 1 : 0;
}
