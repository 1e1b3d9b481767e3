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

# Library instructions in a profile: self cost of the functions of
# libipcm.so, and the inclusive cost of their calls to __tls_get_addr.
run()
{
	local out=$scratch/$1.$2
	callgrind_run "$out" _msg_anon_proc "$prog" "$1" "$2"
	callgrind_count "$out" '/libipcm\.so' __tls_get_addr
}

printf '%-8s %12s\n' message instructions
for kind in param buffer; do
	one=$(run "$kind" "$n")
	two=$(run "$kind" $((2 * n)))
	awk -v k="$kind" -v a="$one" -v b="$two" -v n="$n" \
		'BEGIN { printf "%-8s %12.1f\n", k, (b - a) / n }'
done
