#!/usr/bin/env bash
# The installed tools run from their own tree, moved elsewhere, with an
# empty environment: ipcm_sim finds its interposer, ipcm_send and
# ipcm_exercise their libraries; and no installed program or library
# searches for libraries anywhere but relative to itself.
#
#   tests/install/install_check.sh PREFIX [EMULATOR...]
#
# EMULATOR runs the target's programs in a cross build.
set -euo pipefail

prefix=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/log

fail()
{
	echo "FAILED: $*" >&2
	cat "$log" >&2
	exit 1
}

# Run paths: only $ORIGIN-relative ones.
# shellcheck disable=SC2016 # $ORIGIN is literal
while IFS= read -r -d '' f; do
	head -c 4 "$f" | grep -q ELF || continue
	readelf -d "$f" | grep -E 'R(UN)?PATH' >"$log" || continue
	grep -vqE '\[(\$ORIGIN[^]:]*)(:\$ORIGIN[^]:]*)*\]' "$log" &&
		fail "${f#"$prefix"/}: run path not relative to itself"
done < <(find "$prefix" -type f \( -path '*/bin/*' -o -name '*.so*' \) -print0)

# The same tree at another place.
cp -a "$prefix" "$tmp/moved"
tree=$tmp/moved
sim=("$@" "$tree/bin/ipcm_sim")

env -i "${sim[@]}" --version >"$log" 2>&1 || fail "ipcm_sim --version"

env -i "${sim[@]}" --strict -- "$tree/bin/ipcm_send" installed tree >/dev/null 2>"$log" ||
	fail "ipcm_sim -- ipcm_send: exit status $?"
grep -qxF "[rtos console] installed tree" "$log" || fail "ipcm_send's line not on the console"

env -i "${sim[@]}" --strict -- "$tree/bin/ipcm_exercise" msg-get-buff-loop >/dev/null 2>"$log" ||
	fail "ipcm_sim -- ipcm_exercise msg-get-buff-loop: exit status $?"

# The documents the help points at are installed where it says.
env -i "${sim[@]}" --help >"$log" 2>&1 || fail "ipcm_sim --help"
grep -q "share/doc/ipcm/control.md of" "$log" || fail "ipcm_sim --help names no installed control.md"
for f in control.md replay.md capture.md guide.md cxx.md event-loops.md; do
	[ -f "$tree/share/doc/ipcm/$f" ] || fail "share/doc/ipcm/$f is not installed"
done

echo "installed tools run from a copy of $prefix"
