// SPDX-License-Identifier: MIT
//
// The JSON forms of what the simulator records, shared by the control
// connection's answers and the JSON report: a descriptor that crossed, the
// pool's accounts, arrays and strings.
#ifndef IPCM_SIM_RUNNER_JSON_FORMS_HPP
#define IPCM_SIM_RUNNER_JSON_FORMS_HPP

#include <string>
#include <vector>

#include "capture/json.hpp"
#include "ipcmsim/simulator.hpp"

namespace ipcmsim::runner
{

// "[a,b,...]" of items that are JSON text already.
std::string json_array(const std::vector<std::string> &items);
// A JSON string of the bytes of `text`.
std::string json_quoted(const std::string &text);
// An array of JSON strings.
std::string json_strings(const std::vector<std::string> &lines);

// {"seq", "node", "direction" ("out": from the program), the descriptor's
// members (capture/json.hpp), the payload, "flushed" (out, buffer),
// "delivered" (in)}.
std::string descriptor_json(const Descriptor &d);

// The members "taken", "returned" and "held" (an array of {"pos", "size",
// "by_program", "queued"}) of the accounts.
void put_accounts(ipcmcap::JsonLine &j, const Accounts &acc);

} // namespace ipcmsim::runner

#endif // IPCM_SIM_RUNNER_JSON_FORMS_HPP
