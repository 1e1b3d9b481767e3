// SPDX-License-Identifier: MIT
//
// Who may connect to a run's control socket.
#include "runner/control_peer.hpp"

#include "runner/descendants.hpp"

namespace ipcmsim::runner
{

std::string peer_refusal(const ucred &peer, pid_t runner, uid_t owner, bool by_program)
{
	if (peer.uid != owner)
		return "not the owner of this run";
	// Returns before any pid is looked at, so by_program also admits an owner's peer whose pid is
	// 0.
	if (by_program)
		return "";
	if (peer.pid <= 0)
		return "a peer with no process in the runner's namespace";
	if (peer.pid == runner)
		return "";
	switch (run_member(peer.pid, runner)) {
	case Membership::outside:
		return "";
	case Membership::inside:
		return "a process of the program under test";
	// Falls to the refusal below, so a peer that exits before its /proc entry is read is not
	// admitted.
	case Membership::unknown:
		break;
	}
	return "a peer whose process cannot be read";
}

} // namespace ipcmsim::runner
