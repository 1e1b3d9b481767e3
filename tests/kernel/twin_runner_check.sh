#!/usr/bin/env bash
# In the guest, with the driver's twin loaded and no server: this build's
# programs under ipcm_sim --kernel with no interposer, served by the
# runner's engine (their lines, the report, the trace); one server at a
# time; the nodes with none. Writes its runs' output in the current folder.
#
#   twin_runner_check.sh IPCM_SIM IPCM_SEND IPCM_EXERCISE
set -uo pipefail

sim=$1
send=$2
exercise=$3
fails=0

fail()
{
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}

# run NAME COMMAND...: NAME.out, NAME.err, NAME.rc
run()
{
	local name=$1
	shift
	"$@" >"$name.out" 2>"$name.err"
	echo $? >"$name.rc"
}
status() { cat "$1.rc" 2>/dev/null || echo none; }
has() { grep -qF -- "$2" "$1" || fail "$1 lacks \"$2\": $(cat "$1" 2>/dev/null)"; }

# No server: the nodes are there and refuse to open.
run noserver dd if=/dev/ipcm_anon of=/dev/null bs=8 count=1
[ "$(status noserver)" != 0 ] || fail "a node opened with no server"
has noserver.err "No such device"
ls -l /dev/ipcm_twin | grep -q '^crw-------' || fail "the server node is not owner-only"

run send "$sim" --kernel -- "$send" hello world
[ "$(status send)" = 0 ] || fail "ipcm_send under --kernel: status $(status send)"
has send.err "[rtos console] hello world"
has send.err 'ipcm_sim: received ipcm_anon port 2 msg 0 buffer pos 0x00000 len 12 flushed text "hello world\n"'
has send.err "ipcm_sim: pool: 1 taken, 1 returned, 0 held"
has send.err "ipcm_sim: no violations"
# The layout requests answered from the twin's region.
has send.out "freertos addr = 0x30000000, size = 0x400000"
has send.out "ipcm_pool_addr= 0x30200000, size = 0x100000"

run anon "$sim" --kernel --strict --play=anon-exercises --trace=anon.trace -- \
	"$exercise" --require-echo anon-all
[ "$(status anon)" = 0 ] || fail "anon-all under --kernel: status $(status anon)"
has anon.err "anon-all: 355 received, 0 failed"
has anon.err "anon-all: ok"
[ "$(grep -c '^<info>\[_anon_msg_process:' anon.out)" = 355 ] ||
	fail "the validating handler did not see 355 messages"
grep -q '<err>' anon.out && fail "err lines in anon-all: $(grep '<err>' anon.out)"
has anon.err "ipcm_sim: pool: 100 taken, 100 returned, 0 held"
# Every answer the program read off the node reached the engine as read.
[ "$(grep -c '^rtos->app ipcm_anon .*(delivered #' anon.trace)" = 355 ] ||
	fail "not 355 answers delivered: $(grep -c 'delivered' anon.trace)"

run recv "$sim" --kernel --strict --play=recv-loop-payload --trace=recv.trace -- \
	"$exercise" --mode payload recv-msg-loop
[ "$(status recv)" = 0 ] || fail "recv-msg-loop under --kernel: status $(status recv)"
has recv.err "recv-msg-loop: ok"
has recv.err "ipcm_sim: recv loop (payload mode): 20 of 20 replies confirmed"
queued=$(grep -c '^rtos->app ipcm .*(queued #' recv.trace)
delivered=$(grep -c '^rtos->app ipcm .*(delivered #' recv.trace)
[ "$queued" -gt 0 ] && [ "$delivered" = "$queued" ] ||
	fail "recv-msg-loop: $queued queued, $delivered delivered"

# One server at a time; a server that went leaves the twin to the next.
exec 3<>/dev/ipcm_twin
run busy "$sim" --kernel -- true
exec 3>&-
[ "$(status busy)" = 125 ] || fail "a second server: status $(status busy)"
has busy.err "held by another ipcm_sim --kernel"
run again "$sim" --kernel -- "$send" once more
[ "$(status again)" = 0 ] || fail "the run after a server went: status $(status again)"
has again.err "[rtos console] once more"

# What the runner refuses under --kernel before it starts anything.
run waitfault "$sim" --kernel --fail-wait=anon -- true
[ "$(status waitfault)" = 125 ] || fail "--fail-wait under --kernel: status $(status waitfault)"
has waitfault.err "--fail-wait is not served under --kernel"

[ $fails = 0 ] && echo "the runner's programs pass on the driver's twin"
exit $((fails > 0))
