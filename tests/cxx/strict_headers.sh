#!/bin/sh
# Compiles every public header on its own, as a user's strictest build
# would, with each compiler given: C++20 with every warning an error; ipcm.h
# also as C11; and ipcm.hpp as C++17, which must stop at its C++20 check.
#
#   strict_headers.sh INCLUDE_DIR... -- COMPILER...
#
# A COMPILER is a C++ compiler; the C compiler beside it (gcc for g++,
# clang for clang++) compiles ipcm.h as C. Exits 0 when every header is
# clean and the check stops C++17, 1 otherwise.
set -u
incs=''
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	incs="$incs -I$1"
	shift
done
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || { echo "strict_headers.sh: no compiler given" >&2; exit 2; }

warn='-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror'
dir=${incs# -I}
dir=${dir%% *}
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
status=0
for cxx in "$@"; do
	cc=$(echo "$cxx" | sed 's/clang++$/clang/; s/g++$/gcc/; s/c++$/cc/')
	for h in ipcm.h ipcm.hpp $(cd "$dir" && ls ipcm/*.hpp); do
		printf '#include "%s"\n' "$h" >"$tmp/one.cpp"
		# shellcheck disable=SC2086
		if ! "$cxx" -std=c++20 $warn -Wold-style-cast $incs -fsyntax-only "$tmp/one.cpp" \
			>"$tmp/out" 2>&1; then
			echo "FAIL $cxx: $h"
			cat "$tmp/out"
			status=1
		fi
	done
	printf '#include "ipcm.h"\n' >"$tmp/one.c"
	# shellcheck disable=SC2086
	if ! "$cc" -std=c11 $warn $incs -fsyntax-only "$tmp/one.c" >"$tmp/out" 2>&1; then
		echo "FAIL $cc: ipcm.h as C"
		cat "$tmp/out"
		status=1
	fi
	printf '#include "ipcm.hpp"\n' >"$tmp/one.cpp"
	# shellcheck disable=SC2086
	if "$cxx" -std=c++17 $incs -fsyntax-only "$tmp/one.cpp" >"$tmp/out" 2>&1 ||
		! grep -q 'ipcm.hpp needs C++20' "$tmp/out"; then
		echo "FAIL $cxx: ipcm.hpp under C++17 does not stop at its C++20 check"
		cat "$tmp/out"
		status=1
	fi
done
[ $status = 0 ] && echo "every public header clean with: $*"
exit $status
