// SPDX-License-Identifier: MIT
#include "bench_rig.hpp"

#include <cstdio>
#include <cstring>

namespace ipcmbench
{

namespace
{

// Set by get(), so that close() can tell that no benchmark used the rig and need not build the
// whole set-up just to tear it down.
bool opened;

// Companion core's payload pattern, written once and sent many times.
uint8_t pattern[IPCM_MSG_LEN_MAX];

} // namespace

Rig::Rig() : sim_(ipcmsim::Config().with_console(false))
{
	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = static_cast<uint8_t>('a' + i % 26);

	// Only err lines: the benchmarks measure the paths, not the log.
	ipcm_set_log_level(1);
	ipcm::Result<ipcm::Port> port = ipcm::Port::open();
	if (!port) {
		fprintf(stderr, "port core: %s\n", port.error().message().c_str());
		return;
	}
	// Stored before the channels open, so that they open on the member that stays and not on the
	// local. An early return here or below leaves ok_ false, which makes the benchmarks skip.
	port_.emplace(std::move(*port));
	ipcm::Result<ipcm::AnonChannel> anon = ipcm::AnonChannel::open(*port_);
	if (!anon) {
		fprintf(stderr, "anonymous channel: %s\n", anon.error().message().c_str());
		return;
	}
	anon_.emplace(std::move(*anon));
	ipcm::Result<ipcm::MsgChannel> msg = ipcm::MsgChannel::open(*port_);
	if (!msg) {
		fprintf(stderr, "message channel: %s\n", msg.error().message().c_str());
		return;
	}
	msg_.emplace(std::move(*msg));
	ok_ = true;
}

Rig &Rig::get()
{
	static Rig rig;
	opened = true;
	return rig;
}

int Rig::close()
{
	if (!opened)
		return 0;
	Rig &rig = get();
	// The channels go before the port they were opened on, and all three before the accounts are
	// read, so that a buffer given back during teardown does not count as held.
	rig.msg_.reset();
	rig.anon_.reset();
	rig.port_.reset();

	ipcmsim::Accounts acc = rig.sim().accounts();
	int bad = 0;
	for (const auto &v : acc.violations) {
		fprintf(stderr, "pool violation: %s\n", v.c_str());
		bad = 1;
	}
	for (const auto &h : acc.held) {
		// Buffers the program does not hold leave the exit status alone.
		if (!h.by_program)
			continue;
		fprintf(stderr, "buffer left held: pos 0x%x, %u bytes\n", h.pos, h.size);
		bad = 1;
	}
	fprintf(stderr, "pool: %llu buffers taken, %llu returned\n",
	        static_cast<unsigned long long>(acc.taken),
	        static_cast<unsigned long long>(acc.returned));
	return bad;
}

bool get_release(int size)
{
	void *p = ipcm_get_buff(size);
	benchmark::DoNotOptimize(p);
	if (p == nullptr)
		return false;
	return ipcm_release_buff(p) == 0;
}

bool pack(void *buf, int len, MsgData *msg)
{
	int rc = ipcm_data_packed(buf, len, msg);
	benchmark::DoNotOptimize(msg);
	return rc == 0;
}

bool send_param(uint32_t param)
{
	return ipcm_anon_send_param(param_port, 1, param) == 0;
}

bool queue_payload(uint32_t len)
{
	return Rig::get().sim().send_buffer(ipcmsim::Node::msg, 1, 0, pattern, len) >= 0;
}

bool read_pieces(uint32_t len, uint32_t piece)
{
	// With len 4095 and piece 256, full pieces give 15 reads of 256 bytes (3840) and a last one of
	// 255. A read that yields nothing ends the loop with false, and a total beyond len fails the
	// final comparison.
	uint32_t got = 0;
	while (got < len) {
		uintptr_t slot = 0;
		int n = ipcm_msg_read_data(&slot, piece);
		if (n <= 0 || static_cast<uint32_t>(n) > piece || slot == 0)
			return false;
		// The volatile load touches the first byte of the piece, so the returned address is really
		// used.
		benchmark::DoNotOptimize(*reinterpret_cast<volatile uint8_t *>(slot));
		got += static_cast<uint32_t>(n);
	}
	return got == len;
}

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return Rig::close();
}

} // namespace ipcmbench
