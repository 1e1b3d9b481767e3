#!/usr/bin/env bash
# Instructions the library spends per message its receive thread takes off
# the anonymous channel, by kind, counted by callgrind (valgrind) over the
# receive thread: the self cost of the library's own functions (libipcm.so)
# and whatever their calls into __tls_get_addr cost. The simulator that
# serves the device calls, the C runtime and the handler are left out. Two
# runs of N and 2N messages give the cost of N messages without the
# thread's start and end.
#
#   bench/count_receive.sh [BUILD_DIR]     default: build/ci-native
#
# Environment: IPCM_BENCH_MESSAGES  N (default 2000)
set -euo pipefail

dir=${1:-build/ci-native}
prog=$dir/bench/ipcm_bench_receive
n=${IPCM_BENCH_MESSAGES:-2000}
# shellcheck source=bench/callgrind_setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/callgrind_setup.sh"
callgrind_setup "$prog"

# Library instructions in a callgrind profile: self cost of the functions of
# libipcm.so, and the inclusive cost of their calls to __tls_get_addr.
count()
{
	awk '
		/^ob=/ { ob = substr($0, 4) }
		/^fn=/ { mine = ob ~ /\/libipcm\.so/ }
		/^cfn=/ { callee = substr($0, 5) }
		/^calls=/ { call = 1; next }
		/^[0-9+-]/ {
			if (call) {
				call = 0
				if (mine && callee ~ /__tls_get_addr/) total += $2
				next
			}
			if (mine) total += $2
		}
		END { print total + 0 }
	' "$1"
}

run()
{
	local kind=$1 messages=$2 out=$scratch/$1.$2
	valgrind --tool=callgrind --callgrind-out-file="$out" --compress-strings=no \
		--compress-pos=no --collect-atstart=no --toggle-collect='_msg_anon_proc' \
		"$prog" "$kind" "$messages" >"$out.log" 2>&1 || {
		cat "$out.log" >&2
		exit 1
	}
	count "$out"
}

printf '%-8s %12s\n' message instructions
for kind in param buffer; do
	one=$(run "$kind" "$n")
	two=$(run "$kind" $((2 * n)))
	awk -v k="$kind" -v a="$one" -v b="$two" -v n="$n" \
		'BEGIN { printf "%-8s %12.1f\n", k, (b - a) / n }'
done
