#!/usr/bin/env bash
# The test bed's own check: guest_run.sh brings back a command's output and
# exit status, loads a module built here whose node a host program reads,
# runs in the caller's folder with its environment and a writable results
# folder on an otherwise read-only root, and tells a module that does not
# load, a run that does not finish and a kernel that is not there by their
# own statuses.
#
#   guest_run_check.sh GUEST_RUN PROBE_SOURCES WORK_DIR
set -uo pipefail

guest_run=$1
probe_src=$2
work=$3
fails=0

fail()
{
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}

rm -rf "$work" && mkdir -p "$work/probe" "$work/results" || exit 1
cp "$probe_src"/* "$work/probe/"
kver=$("$guest_run" --print-kernel) || exit 1
make -s -C "/lib/modules/$kver/build" M="$work/probe" modules >"$work/kbuild.log" 2>&1 || {
	cat "$work/kbuild.log" >&2
	echo "FAIL: the probe module does not build" >&2
	exit 1
}
cd "$work" || exit 1

# One boot: output, status, the module's node, the folder, the environment,
# what may be written.
export IPCM_GUEST_CHECK='a value with  spaces and $dollar'
rc=0
"$guest_run" --ko probe/guest_probe.ko --results "$work/results" -- bash -c '
	echo "to stdout"
	echo "to stderr" >&2
	od -An -tu8 -N8 /dev/ipcm_guest_probe
	od -An -tu8 -N8 /dev/ipcm_guest_probe
	echo "cwd=$(pwd -P)"
	echo "env=$IPCM_GUEST_CHECK"
	echo "kernel=$(uname -r)"
	echo written >results/from_guest
	touch not_written 2>/dev/null && echo "root is writable"
	echo tmp >/tmp/guest_tmp && echo "tmp writable"
	exit 7' >"$work/out" 2>"$work/err" || rc=$?
[ $rc -eq 7 ] || fail "the command's status 7 came back as $rc: $(cat "$work/err")"
grep -qx 'to stdout' "$work/out" || fail "standard output lost"
grep -qx 'to stderr' "$work/err" || fail "standard error lost"
[ "$(awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1 }' "$work/out" | tr '\n' ' ')" = "0 1 " ] ||
	fail "the probe node did not count two reads: $(cat "$work/out")"
grep -qx "cwd=$(pwd -P)" "$work/out" || fail "not run in the caller's folder"
grep -qxF "env=$IPCM_GUEST_CHECK" "$work/out" || fail "the environment was not passed as it is"
grep -q "^kernel=" "$work/out" || fail "no kernel release"
[ "$(cat "$work/results/from_guest" 2>/dev/null)" = written ] || fail "the results folder was not written"
grep -q "root is writable" "$work/out" && fail "the host root was writable"
[ -e "$work/not_written" ] && fail "a file appeared in the read-only root"
grep -q "tmp writable" "$work/out" || fail "/tmp is not writable in the guest"

# A module that does not load.
printf 'not a module\n' >"$work/bad.ko"
rc=0
"$guest_run" --ko "$work/bad.ko" -- true >/dev/null 2>"$work/err" || rc=$?
[ $rc -eq 121 ] || fail "a module that does not load gave $rc, not 121"
grep -q 'bad.ko' "$work/err" || fail "the failing module is not named: $(cat "$work/err")"

# A run that does not finish.
rc=0
"$guest_run" --timeout 20 -- sleep 100000 >/dev/null 2>"$work/err" || rc=$?
[ $rc -eq 124 ] || fail "a run past its timeout gave $rc, not 124"
grep -q 'timed out' "$work/err" || fail "the timeout is not said: $(cat "$work/err")"

# No such kernel.
rc=0
"$guest_run" --kernel no-such-version -- true >/dev/null 2>"$work/err" || rc=$?
[ $rc -eq 120 ] || fail "a missing kernel gave $rc, not 120"

[ $fails -eq 0 ] && echo "guest_run: all checks passed"
exit $((fails > 0))
