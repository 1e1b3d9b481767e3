// SPDX-License-Identifier: MIT
//
// The transport side by side in one run: an 8-byte parameter message out
// and back to a handler on a receive thread (round trip), and a one-way
// flood of them, through
//   InProcess  the library on the in-process simulator (echo on anon),
//   Runner     the library in a program under ipcm_sim --echo=anon,
//   Twin       the same program under ipcm_sim --kernel --echo=anon, against
//              the driver's twin in this kernel (skipped without one),
//   RawSocket  a SEQPACKET socket pair, echoed by a thread, read by another
//              (the raw transport: what any path costs at least),
// each pinned to the first CPU the program was started on (/1) and free on
// all of them (/0; "taskset -c 2-5 ipcm_bench_transport" keeps both there). The time is the median
// round trip (or the time per send); counters: the mean, and the context switches per round trip or
// send over every thread of the processes involved (the program and the runner), from
// /proc/PID/task/*/status. EchoThroughput: the echo load of echo_load.hpp (4 senders, 64-byte
// buffers, 128 in flight each) in-process, under the runner and over a raw socket pair
// (raw_echo_throughput: the same shape with no library); the time is per message, the
// counter msgs_per_s; the same on the twin.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "echo_load.hpp"
#include "ipcm.h"
#include "ipcmsim/simulator.hpp"
#include "transport_probe.hpp"

extern char **environ;

namespace
{

using namespace ipcmbench;

constexpr int batch = 2000; // round trips or sends per iteration

// Times one batch: the median as the iteration's time; the mean and the
// context switches as counters.
struct Tally {
	double mean_ns = 0, switches = 0;
	int n = 0;
	void add(benchmark::State &state, double median_ns, double mean, uint64_t sw)
	{
		state.SetIterationTime(median_ns * 1e-9);
		mean_ns += mean;
		switches += double(sw) / batch;
		n++;
	}
	void report(benchmark::State &state)
	{
		if (!n)
			return;
		state.counters["mean_ns"] = mean_ns / n;
		state.counters["switches"] = switches / n;
	}
};

// ---- In-process

Arrivals *inproc_arrivals;

int inproc_handler(uintptr_t, const AnonMsg *)
{
	inproc_arrivals->arrive();
	return 0;
}

bool lib_send(uint32_t i)
{
	return ipcm_anon_send_param(3, 0, i) == 0;
}

void in_process(benchmark::State &state, bool round_trip)
{
	pin(state.range(0));
	{
		ipcmsim::Simulator sim(ipcmsim::Config().with_echo_anon(round_trip));
		Arrivals arrivals;
		inproc_arrivals = &arrivals;
		ipcm_set_log_level(1);
		if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0 ||
		    ipcm_anon_register_handle(inproc_handler, 0) != 0) {
			state.SkipWithError("library init failed");
		} else {
			Tally t;
			for (auto _ : state) {
				uint64_t sw = context_switches(getpid());
				if (round_trip) {
					RoundTrips r = round_trips(lib_send, arrivals, batch);
					t.add(state, r.median_ns, r.mean_ns,
					      context_switches(getpid()) - sw);
				} else {
					double ns = flood(
					    lib_send, [] {}, batch);
					t.add(state, ns, ns, context_switches(getpid()) - sw);
				}
			}
			t.report(state);
		}
		ipcm_anon_uninit();
		ipcm_port_common_uninit();
	}
	pin(false);
}

// ---- Under the runner

class RunnerClient
{
public:
	RunnerClient(bool echo, bool kernel)
	{
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
			return;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 3);
		posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
		std::vector<std::string> words = {IPCM_SIM_RUNNER, "--quiet", "--report=/dev/null"};
		if (echo)
			words.push_back("--echo=anon");
		if (kernel)
			words.push_back("--kernel");
		words.insert(words.end(), {"--", IPCM_BENCH_CLIENT});
		std::vector<char *> argv;
		for (auto &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		if (posix_spawn(&runner_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
			runner_ = -1;
		posix_spawn_file_actions_destroy(&fa);
		close(in[0]);
		close(out[1]);
		to_ = fdopen(in[1], "w");
		from_ = fdopen(out[0], "r");
		if (runner_ > 0 && ask("pid") && std::fscanf(from_, "%d", &client_) != 1)
			client_ = -1;
	}
	~RunnerClient()
	{
		if (to_)
			std::fclose(to_);
		if (from_)
			std::fclose(from_);
		if (runner_ > 0)
			waitpid(runner_, nullptr, 0);
	}
	bool ok() const { return runner_ > 0 && client_ > 0; }
	uint64_t switches() const { return context_switches(runner_) + context_switches(client_); }
	bool ask(const std::string &cmd)
	{
		return std::fprintf(to_, "%s\n", cmd.c_str()) > 0 && std::fflush(to_) == 0;
	}
	FILE *answers() { return from_; }

private:
	pid_t runner_ = -1, client_ = -1;
	FILE *to_ = nullptr, *from_ = nullptr;
};

// Where the driver's twin can serve a run, or why not.
const char *no_twin()
{
	return access("/dev/ipcm_twin", R_OK | W_OK) == 0
	           ? nullptr
	           : "no driver's twin here (load kernel/ipcm_twin.ko, as root)";
}

void under_runner(benchmark::State &state, bool round_trip, bool kernel)
{
	if (kernel && no_twin()) {
		state.SkipWithError(no_twin());
		return;
	}
	pin(state.range(0));
	{
		RunnerClient c(round_trip, kernel);
		if (!c.ok()) {
			state.SkipWithError("cannot start the runner and its program");
		} else {
			Tally t;
			for (auto _ : state) {
				uint64_t sw = c.switches();
				double median = 0, mean = 0;
				c.ask((round_trip ? "rt " : "flood ") + std::to_string(batch));
				int got = round_trip
				              ? std::fscanf(c.answers(), "%lf %lf", &median, &mean)
				              : std::fscanf(c.answers(), "%lf", &median);
				if (got != (round_trip ? 2 : 1) || median <= 0) {
					state.SkipWithError("the program's measurement failed");
					break;
				}
				t.add(state, median, round_trip ? mean : median, c.switches() - sw);
			}
			t.report(state);
		}
	}
	pin(false);
}

// ---- A raw socket pair

void raw_socket(benchmark::State &state, bool round_trip)
{
	pin(state.range(0));
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
		state.SkipWithError("socketpair failed");
		pin(false);
		return;
	}
	Arrivals arrivals;
	// The far side: echoes (round trip) or only takes (flood).
	std::thread far([&] {
		uint8_t b[8];
		while (read(sv[1], b, sizeof b) == 8)
			if (!round_trip)
				arrivals.arrive();
			else if (write(sv[1], b, sizeof b) != 8)
				break;
	});
	std::thread receiver;
	if (round_trip)
		receiver = std::thread([&] {
			uint8_t b[8];
			while (read(sv[0], b, sizeof b) == 8)
				arrivals.arrive();
		});
	auto send = [&](uint32_t i) {
		uint8_t b[8] = {
		    3, 0x80, 0, 0, uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
		return write(sv[0], b, sizeof b) == 8;
	};
	Tally t;
	for (auto _ : state) {
		uint64_t sw = context_switches(getpid());
		if (round_trip) {
			RoundTrips r = round_trips(send, arrivals, batch);
			t.add(state, r.median_ns, r.mean_ns, context_switches(getpid()) - sw);
		} else {
			uint64_t base = arrivals.count();
			double ns = flood(
			    send, [&] { arrivals.wait_for(base + batch); }, batch);
			t.add(state, ns, ns, context_switches(getpid()) - sw);
		}
	}
	t.report(state);
	shutdown(sv[0], SHUT_RDWR);
	shutdown(sv[1], SHUT_RDWR);
	far.join();
	if (receiver.joinable())
		receiver.join();
	close(sv[0]);
	close(sv[1]);
	pin(false);
}

// ---- Throughput: buffer messages echoed, several senders

constexpr int echo_senders = 4, echo_count = 25000, echo_window = 128;
constexpr uint32_t echo_len = 64;

// Each iteration one run of the load, measure() its messages a second (0
// or less: it failed, said by `failed`); the counter msgs_per_s their mean.
template <class Measure>
void echo_rates(benchmark::State &state, const char *failed, Measure measure)
{
	double sum = 0;
	for (auto _ : state) {
		const double r = measure();
		if (r <= 0) {
			state.SkipWithError(failed);
			break;
		}
		state.SetIterationTime(1.0 / r);
		sum += r;
	}
	state.counters["msgs_per_s"] = sum / double(state.iterations());
}

void BM_EchoThroughput_InProcess(benchmark::State &state)
{
	pin(state.range(0));
	{
		// The records kept as the runner keeps them: the same work on
		// both paths, whatever the run's length.
		ipcmsim::Simulator sim(ipcmsim::Config().with_echo_anon(true).records(1000));
		ipcm_set_log_level(1);
		if (ipcm_port_common_init() < 0 || ipcm_anon_init() != 0)
			state.SkipWithError("library init failed");
		else
			echo_rates(state, "a send failed", [] {
				return echo_throughput(echo_senders, echo_count, echo_len,
				                       echo_window);
			});
		ipcm_anon_uninit();
		ipcm_port_common_uninit();
	}
	pin(false);
}

void echo_under_runner(benchmark::State &state, bool kernel)
{
	if (kernel && no_twin()) {
		state.SkipWithError(no_twin());
		return;
	}
	pin(state.range(0));
	{
		RunnerClient c(true, kernel);
		if (!c.ok())
			state.SkipWithError("cannot start the runner and its program");
		else
			echo_rates(state, "the program's measurement failed", [&c] {
				double r = 0;
				c.ask("echo " + std::to_string(echo_senders) + " " +
				      std::to_string(echo_count) + " " + std::to_string(echo_len) +
				      " " + std::to_string(echo_window));
				return std::fscanf(c.answers(), "%lf", &r) == 1 ? r : 0;
			});
	}
	pin(false);
}

void BM_EchoThroughput_RawSocket(benchmark::State &state)
{
	pin(state.range(0));
	echo_rates(state, "a socket call failed", [] {
		return raw_echo_throughput(echo_senders, echo_count, echo_len, echo_window);
	});
	pin(false);
}

void BM_EchoThroughput_Runner(benchmark::State &s)
{
	echo_under_runner(s, false);
}
void BM_EchoThroughput_Twin(benchmark::State &s)
{
	echo_under_runner(s, true);
}

void BM_RoundTrip_InProcess(benchmark::State &s)
{
	in_process(s, true);
}
void BM_RoundTrip_Runner(benchmark::State &s)
{
	under_runner(s, true, false);
}
void BM_RoundTrip_Twin(benchmark::State &s)
{
	under_runner(s, true, true);
}
void BM_RoundTrip_RawSocket(benchmark::State &s)
{
	raw_socket(s, true);
}
void BM_Flood_InProcess(benchmark::State &s)
{
	in_process(s, false);
}
void BM_Flood_Runner(benchmark::State &s)
{
	under_runner(s, false, false);
}
void BM_Flood_Twin(benchmark::State &s)
{
	under_runner(s, false, true);
}
void BM_Flood_RawSocket(benchmark::State &s)
{
	raw_socket(s, false);
}

// Each run pinned and free, timed by the run itself.
#define TRANSPORT_BENCH(fn, iterations, unit)                                                      \
	BENCHMARK(fn)                                                                              \
	    ->ArgName("pinned")                                                                    \
	    ->Arg(1)                                                                               \
	    ->Arg(0)                                                                               \
	    ->UseManualTime()                                                                      \
	    ->Iterations(iterations)                                                               \
	    ->Unit(benchmark::unit)

TRANSPORT_BENCH(BM_RoundTrip_InProcess, 5, kMicrosecond);
TRANSPORT_BENCH(BM_RoundTrip_Runner, 5, kMicrosecond);
TRANSPORT_BENCH(BM_RoundTrip_Twin, 5, kMicrosecond);
TRANSPORT_BENCH(BM_RoundTrip_RawSocket, 5, kMicrosecond);
TRANSPORT_BENCH(BM_Flood_InProcess, 5, kMicrosecond);
TRANSPORT_BENCH(BM_Flood_Runner, 5, kMicrosecond);
TRANSPORT_BENCH(BM_Flood_Twin, 5, kMicrosecond);
TRANSPORT_BENCH(BM_Flood_RawSocket, 5, kMicrosecond);
TRANSPORT_BENCH(BM_EchoThroughput_InProcess, 3, kNanosecond);
TRANSPORT_BENCH(BM_EchoThroughput_Runner, 3, kNanosecond);
TRANSPORT_BENCH(BM_EchoThroughput_RawSocket, 3, kNanosecond);
TRANSPORT_BENCH(BM_EchoThroughput_Twin, 3, kNanosecond);

} // namespace

BENCHMARK_MAIN();
