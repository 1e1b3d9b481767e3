// SPDX-License-Identifier: MIT
//
// ipcm_sim's options of how the program runs: its timeout and grace
// period, the control socket, the driver's twin in the kernel, the
// interposer, the emulator.
#include "runner/child.hpp"
#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

// How the program runs: the timeout, the grace period, the control socket, the kernel's twin, the
// interposer and the emulator.
Rows running_options()
{
	using S = Section;
	// The seconds named in the help come from the code's own values, kill_grace and a
	// default-constructed Options, so the text follows when those change; the int casts would drop
	// a fraction. An empty control path means no control socket: run_program creates a
	// ControlServer only when the path is not empty, and hands it control_by_program. The timeout
	// is used twice in wait_end, while waiting for the program and again for the descendants that
	// outlive it. Flags without an argument ignore the string and only set their field to true.
	return {
	    {"--timeout", "SECONDS", S::running,
	     "end PROGRAM and every process it started after SECONDS (above 0, " + at_most() +
	         ", fractions allowed): SIGTERM to its process group and to its "
	         "descendants that left it, SIGKILL " +
	         std::to_string(int(kill_grace)) +
	         " seconds later; the report names what was running and the status is 124",
	     nullptr,
	     [](Options &o, const std::string &v) { set_seconds("--timeout", v, &o.timeout); }},
	    {"--exit-grace", "SECONDS", S::running,
	     "at PROGRAM's exit, how long its descendants may keep their connection to the "
	     "simulator (above 0, " +
	         at_most() + "; default " + std::to_string(int(Options().exit_grace)) +
	         "); then they are ended as by --timeout and reported as a violation",
	     nullptr,
	     [](Options &o, const std::string &v) {
		     // This value also moves the watchdog's deadline: wait_end arms it with exit_grace + 2
		     // * kill_grace + report_grace once the program has ended, so ten seconds more here
		     // give the run ten seconds more before the watchdog acts.
		     set_seconds("--exit-grace", v, &o.exit_grace);
	     }},
	    {"--control", "PATH", S::running,
	     "listen on the Unix socket PATH (created mode 0600; only this user may "
	     "connect, from outside the run) for requests while PROGRAM runs: send messages, plan "
	     "and clear "
	     "faults, read the accounts, the violations and the capture, wait for a "
	     "descriptor, end the run (line-delimited JSON; share/doc/ipcm/control.md of "
	     "the install, /usr/share/doc/ipcm/control.md from the packages)",
	     nullptr, [](Options &o, const std::string &v) { o.control = v; }},
	    {"--control-by-program", "", S::running,
	     "admit PROGRAM and what it starts on the --control socket too (a test harness "
	     "that is itself the program); else they are refused, so that the program "
	     "under test cannot steer or hold its own run",
	     nullptr, [](Options &o, const std::string &) { o.control_by_program = true; }},
	    {"--kernel", "", S::running,
	     "run PROGRAM with no interposer against the driver's twin in this kernel "
	     "(module ipcm_twin, node /dev/ipcm_twin, root only): its nodes are real, "
	     "served by this simulator; the layout, what of it lies outside the twin's "
	     "reserved region moved there with the window, is mapped through /dev/mem; "
	     "--fail-wait and "
	     "--fail-open=mem are not served (docs/kernel.md)",
	     nullptr, [](Options &o, const std::string &) { o.kernel = true; }},
	    {"--preload", "PATH", S::running,
	     "the interposer library (default: the one installed beside ipcm_sim; also "
	     "IPCM_SIM_PRELOAD)",
	     nullptr, [](Options &o, const std::string &v) { o.preload = v; }},
	    {"--emulator", "COMMAND", S::running,
	     "run PROGRAM under COMMAND, e.g. \"qemu-arm -L /usr/arm-linux-gnueabihf\" "
	     "(also IPCM_SIM_EMULATOR); ARM programs that cannot run natively get "
	     "qemu-user by themselves",
	     nullptr, [](Options &o, const std::string &v) { o.emulator = v; }},
	};
}

} // namespace ipcmsim::runner::rows
