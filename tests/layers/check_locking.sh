#!/bin/bash
# Checks that every lock of the project's C++ sources is one clang's
# thread-safety analysis sees (CONTRIBUTING.md, "Locking"): a mutex, a lock
# and a condition variable are ipcm_sync's (common/thread_annotations.hpp),
# never the standard library's or pthread's, whose types carry no
# annotations. Not checked: the wrapper itself, and the consumers of the
# installed package (tests/install/consumers), which are built against the
# installed headers alone and cannot include common/. Build trees and hidden
# folders are skipped as in check_layers.sh.
#
#   check_locking.sh SOURCE_DIR
#
# Prints every use as "FILE:LINE: TEXT"; exits 0 when there is none, 1
# otherwise, 2 on a usage error.
set -u
root=${1:-}
[ -n "$root" ] && [ -d "$root" ] || {
	echo "usage: check_locking.sh SOURCE_DIR" >&2
	exit 2
}
cd "$root" || exit 2

pattern='std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b|std::(lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable|condition_variable_any)\b|\bpthread_(mutex|cond|rwlock)_t\b'
found=0
while IFS= read -r -d '' f; do
	case $f in
	./common/thread_annotations.hpp | ./tests/install/consumers/*) continue ;;
	esac
	if out=$(grep -nE "$pattern" "$f"); then
		found=1
		while IFS= read -r line; do
			echo "${f#./}:$line"
		done <<<"$out"
	fi
done < <(find . -mindepth 1 -type d \( -name '.*' -o -path './build*' -o \
	-exec test -e '{}/CMakeCache.txt' ';' \) -prune -o -type f \( -name '*.cc' -o \
	-name '*.cpp' -o -name '*.cxx' -o -name '*.hh' -o -name '*.hpp' -o -name '*.h' \) -print0)
exit $found
