#!/bin/sh
# Every option a tool's --help shows is in its manual page, and every
# operation the control connection answers has its row in docs/control.md:
# what "How to add ..." in CONTRIBUTING.md asks of a new option or
# operation, checked.
#
#   reference_complete.sh SOURCE_DIR IPCM_SIM IPCMCTL IPCM_EXERCISE [EMULATOR...]
#
# Prints each one missing; exits 0 when none is, 1 otherwise.
set -u
src=$1 sim=$2 ctl=$3 exercise=$4
shift 4
# A cross build's tools run under the emulator's words.
emu="$*"

missing=0
# The options of a --help text: the "--name" that begins an indented line.
options() { grep -oE '^  (-[a-z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z][a-z-]*'; }
# TOOL's page without its escapes and font changes, as a reader sees it.
page() { sed -E 's/\\f[RBIP]//g; s/\\//g' "$src/docs/man/$1"; }
check_page() { # PAGE: the options on standard input
	text=$(page "$1")
	for o in $(sort -u); do
		printf '%s\n' "$text" | grep -qE -- "${o}([^a-z-]|\$)" && continue
		echo "docs/man/$1 does not describe $o"
		missing=1
	done
}

$emu "$sim" --help | options | check_page ipcm_sim.1
for c in info log send monitor record decode convert stats; do
	$emu "$ctl" "$c" --help
done | options | check_page ipcmctl.1
$emu "$exercise" --help | options | check_page ipcm_exercise.1

# The operations of the control connection: the rows of its table of ops.
ops=$(sed -n '/^constexpr Op ops\[\] = {/,/^};/p' "$src/sim/runner/control_request.cpp" |
	grep -oE '\{"[a-z_]+", op_' | grep -oE '[a-z_]+' | grep -v '^op_$')
[ -n "$ops" ] || { echo "no operations found in sim/runner/control_request.cpp"; exit 1; }
for op in $ops; do
	grep -q "^| \`$op\` |" "$src/docs/control.md" && continue
	echo "docs/control.md has no row for the operation $op"
	missing=1
done

[ $missing = 0 ] && echo "every option and operation is documented"
exit $missing
