// report_status() against the in-process simulator: the line reaches the
// console, a refused send leaves no buffer held, a missing node fails.
#include <cstdio>
#include <string>

#include <ipcmsim/simulator.hpp>

#include "report.h"

static int failures;

// Counts a failure and goes on, so later checks still run.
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
		check(report_status("pump on\n") == 0, "report sent");
		auto lines = sim.console_lines();
		// The newline ends the line and is not kept: "pump on\n" arrives as "pump on".
		check(lines.size() == 1 && lines[0] == "pump on", "line on the console");
		check(sim.exit_violations().empty(), "no violations after a send");
	}
	{
		ipcmsim::Simulator sim;
		// The buffer is already filled when this write fails, so the last check covers its
		// release.
		sim.fail_write(ipcmsim::Node::anon, -1);
		check(report_status("pump off\n") != 0, "refused send reported");
		check(sim.console_lines().empty(), "nothing on the console");
		check(sim.exit_violations().empty(), "refused buffer returned");
	}
	{
		ipcmsim::Simulator sim;
		// The port core is already open when this open fails, so report_status has to close it.
		sim.fail_open(ipcmsim::Node::anon);
		check(report_status("pump off\n") == -1, "no anonymous node");
		check(sim.open_count(ipcmsim::Node::core) == 0, "port core closed again");
	}
	std::printf("report_test: %s\n", failures ? "FAILED" : "passed");
	return failures ? 1 : 0;
}
