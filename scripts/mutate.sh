#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Plants each fault of a list (scripts/mutations.txt by default) in turn in
# a scratch copy of the tree, builds it natively, runs the native suite and
# says which faults it let through. Slow (one suite run a fault): run it in
# the background.
#
#   scripts/mutate.sh [LIST]
#
# Environment: MUTATE_DIR the scratch folder (default build/mutate; its
# build is kept between runs, so that a second run builds little),
# MUTATE_JOBS parallel build and test jobs (default 6).
# Exit status: 0 when every fault was caught, 1 when one survived, 2 when
# the unmutated copy does not build or pass.
set -uo pipefail
cd "$(dirname "$0")/.."
list=${1:-scripts/mutations.txt}
scratch=${MUTATE_DIR:-build/mutate}
jobs=${MUTATE_JOBS:-6}
mkdir -p "$scratch/src" "$scratch/log"
scratch=$(cd "$scratch" && pwd)
src=$scratch/src
log=$scratch/log
orig=$scratch/orig # the file being mutated, as it was

# The tree as it is now (tracked files, with their changes), into src: a
# changed file copied with a new time stamp (rebuilt), one no longer in the
# tree removed.
git ls-files >"$scratch/files"
while IFS= read -r f; do
	[ -e "$f" ] || continue
	if ! cmp -s "$f" "$src/$f" 2>/dev/null; then
		mkdir -p "$src/$(dirname "$f")"
		cp "$f" "$src/$f"
	fi
done <"$scratch/files"
(cd "$src" && find . -path ./build -prune -o -type f -print | sed 's|^\./||') |
	grep -vxF -f "$scratch/files" | while IFS= read -r f; do rm -f "$src/$f"; done

build_and_test() { # LOG
	(cd "$src" && cmake --build --preset native -j"$jobs" >"$1.build" 2>&1) || return 2
	(cd "$src" && ctest --preset native -j"$jobs" --stop-on-failure >"$1.test" 2>&1) || return 1
	return 0
}

echo "mutate: building and testing the unmutated copy in $scratch"
(cd "$src" && cmake --preset native >"$log/configure" 2>&1) || {
	echo "mutate: configure failed, see $log/configure"
	exit 2
}
build_and_test "$log/base"
case $? in
0) ;;
2) echo "mutate: the unmutated copy does not build, see $log/base.build"; exit 2 ;;
*) echo "mutate: the unmutated copy fails its tests, see $log/base.test"; exit 2 ;;
esac

# Replace the one occurrence of $2 in file $1 by $3 (\n, \t expanded).
plant() {
	local file=$1 old new text
	old=$(printf '%b' "$2")
	new=$(printf '%b' "$3")
	text=$(cat "$file"; echo x)
	text=${text%x}
	local rest=${text#*"$old"}
	[ "$rest" != "$text" ] || return 1
	[ "${rest#*"$old"}" = "$rest" ] || return 1 # more than once
	printf '%s' "${text%%"$old"*}$new$rest" >"$file"
}

n=0 caught=0 survived=() unusable=()
while IFS= read -r line; do
	case $line in '' | '#'*) continue ;; esac
	n=$((n + 1))
	file=${line%% ||| *}
	rest=${line#* ||| }
	old=${rest%% ||| *}
	rest=${rest#* ||| }
	new=${rest%% ||| *}
	what=${rest#* ||| }
	cp -p "$src/$file" "$orig"
	if ! plant "$src/$file" "$old" "$new"; then
		echo "mutate: $n: $file: the text is not there exactly once ($what)"
		unusable+=("$n $file: $what (text not found)")
		continue
	fi
	build_and_test "$log/$n"
	rc=$?
	cp "$orig" "$src/$file" # a new time stamp: rebuilt next time
	case $rc in
	0)
		echo "mutate: $n: SURVIVED: $file: $what"
		survived+=("$n $file: $what")
		;;
	1)
		echo "mutate: $n: caught: $file: $what"
		caught=$((caught + 1))
		;;
	2)
		echo "mutate: $n: does not build: $file: $what (see $log/$n.build)"
		unusable+=("$n $file: $what (does not build)")
		;;
	esac
done <"$list"

# Back to the unmutated build.
(cd "$src" && cmake --build --preset native -j"$jobs" >/dev/null 2>&1)
usable=$((n - ${#unusable[@]}))
echo "mutate: $caught of $usable planted faults caught (${#survived[@]} survived, ${#unusable[@]} unusable)"
for s in "${survived[@]}"; do echo "mutate: survivor: $s"; done
for s in "${unusable[@]}"; do echo "mutate: unusable: $s"; done
[ ${#survived[@]} -eq 0 ]
