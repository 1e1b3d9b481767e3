// SPDX-License-Identifier: MIT
//
// ipcm_sim's options of the memory layout.
#include "runner/option_rows.hpp"

namespace ipcmsim::runner::rows
{

// The memory layout.
Rows layout_options()
{
	using S = Section;
	// A row gives, in order, the option's name, the form of its argument, its section, its help
	// text, a function that prints the current value from a Config and a function that parses text
	// into Options. A setter hands on its own fields alone, so how two options relate, such as
	// whether the pool lies inside the window, cannot be settled here.
	return {
	    {"--window", "ADDR,SIZE", S::layout, "companion core's window",
	     [](const Config &c) { return hex(c.rtos_addr) + "," + hex(c.rtos_size); },
	     [](Options &o, const std::string &v) {
		     // Address first, then size: the same order in which the function above prints them.
		     pair32("--window", v, &o.cfg.rtos_addr, &o.cfg.rtos_size);
	     }},
	    {"--pool", "ADDR,SIZE", S::layout, "buffer pool inside the window",
	     [](const Config &c) { return hex(c.pool_addr) + "," + hex(c.pool_size); },
	     [](Options &o, const std::string &v) {
		     pair32("--pool", v, &o.cfg.pool_addr, &o.cfg.pool_size);
	     }},
	    {"--pos-offset", "N", S::layout, "pool position 0 from the pool's first byte",
	     [](const Config &c) { return hex(c.pos_offset); },
	     [](Options &o, const std::string &v) { num32("--pos-offset", v, &o.cfg.pos_offset); }},
	    {"--log-addr", "ADDR", S::layout, "companion core's log buffer",
	     [](const Config &c) { return hex(c.log_addr); },
	     [](Options &o, const std::string &v) { num32("--log-addr", v, &o.cfg.log_addr); }},
	    {"--align", "N", S::layout,
	     "alignment of every pool buffer, a power of two, " + std::to_string(min_align) +
	         " or more",
	     [](const Config &c) { return std::to_string(c.buffer_align); },
	     [](Options &o, const std::string &v) { num32("--align", v, &o.cfg.buffer_align); }},
	};
}

} // namespace ipcmsim::runner::rows
