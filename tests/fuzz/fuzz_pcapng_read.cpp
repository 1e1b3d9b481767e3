// SPDX-License-Identifier: MIT
//
// Fuzz target: a pcapng capture, bytes from anywhere (ipcmctl convert,
// stats and ipcm_sim --replay read such files). Reading never goes past the
// bytes given; a refusal says why; what is read, written again as pcapng,
// reads back as the same capture.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/pcapng.hpp"
#include "fuzz_input.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::vector<uint8_t> bytes(data, data + size);
	ipcmcap::Capture c;
	std::string error;
	if (!ipcmcap::pcapng::read(bytes, &c, &error)) {
		check(error.rfind("block ", 0) == 0, "a refusal names the block");
		return 0;
	}
	std::vector<uint8_t> again = ipcmcap::pcapng::section_block(c.header);
	for (const char *n : ipcmcap::pcapng::nodes) {
		std::vector<uint8_t> b =
		    ipcmcap::pcapng::interface_block(n, ipcmcap::default_linktype);
		again.insert(again.end(), b.begin(), b.end());
	}
	for (const ipcmcap::Event &e : c.events) {
		uint32_t i = 0;
		while (i < 2 && e.node != ipcmcap::pcapng::nodes[i])
			i++;
		std::vector<uint8_t> b = ipcmcap::pcapng::packet_block(c.header, i, e);
		again.insert(again.end(), b.begin(), b.end());
	}
	ipcmcap::Capture d;
	check(ipcmcap::pcapng::read(again, &d, &error), "what was read reads back");
	check(ipcmcap::header_line(d.header) == ipcmcap::header_line(c.header), "the same header");
	check(d.events.size() == c.events.size(), "as many events", d.events.size(),
	      c.events.size());
	for (size_t i = 0; i < c.events.size(); i++)
		check(ipcmcap::event_line(d.events[i]) == ipcmcap::event_line(c.events[i]),
		      "the same event", i);
	return 0;
}
