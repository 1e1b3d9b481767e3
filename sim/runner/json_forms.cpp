// SPDX-License-Identifier: MIT
//
// The JSON forms of the simulator's records.
#include "runner/json_forms.hpp"

#include <cstring>

namespace ipcmsim::runner
{

std::string json_array(const std::vector<std::string> &items)
{
	std::string s = "[";
	// The comma goes before every item but the first, so no items give "[]".
	for (size_t i = 0; i < items.size(); i++)
		s += (i ? "," : "") + items[i];
	return s + "]";
}

std::string json_quoted(const std::string &text)
{
	std::string s = "\"";
	// The escaping works on bytes with an explicit length, so a zero byte inside `text` does not
	// cut it short.
	ipcmcap::append_escaped(s, reinterpret_cast<const uint8_t *>(text.data()), text.size(),
	                        ipcmcap::json_escapes);
	return s + "\"";
}

std::string json_strings(const std::vector<std::string> &lines)
{
	std::vector<std::string> q;
	q.reserve(lines.size());
	for (const std::string &l : lines)
		q.push_back(json_quoted(l));
	return json_array(q);
}

std::string descriptor_json(const Descriptor &d)
{
	ipcmcap::JsonLine j;
	j.num("seq", d.seq)
	    .str("node", node_info(d.node).short_name)
	    .str("direction", d.to_rtos ? "out" : "in");
	ipcmcap::Bytes8 b;
	std::memcpy(b.data(), d.bytes, 8);
	ipcmcap::put_descriptor(j, b);
	// The payload is written only when as many bytes were recorded as the descriptor's length
	// states; otherwise the member is left out.
	if (!d.is_param() && d.payload.size() == d.len())
		ipcmcap::put_payload(j, d.payload.data(), d.payload.size());
	if (!d.is_param() && d.to_rtos)
		j.boolean("flushed", d.flushed);
	// Unlike "flushed", this is written for parameter descriptors too.
	if (!d.to_rtos)
		j.boolean("delivered", d.delivered);
	return j.text();
}

void put_accounts(ipcmcap::JsonLine &j, const Accounts &acc)
{
	std::vector<std::string> held;
	for (const Accounts::Held &h : acc.held)
		held.push_back(ipcmcap::JsonLine()
		                   .num("pos", h.pos)
		                   .num("size", h.size)
		                   .boolean("by_program", h.by_program)
		                   .boolean("queued", h.queued)
		                   .text());
	// The array goes in with raw() because it is JSON text already. The members are added to the
	// caller's line, which the caller finishes with text().
	j.num("taken", acc.taken).num("returned", acc.returned).raw("held", json_array(held));
}

} // namespace ipcmsim::runner
