#!/usr/bin/env bash
# Instructions per call of each hot path of ipcm_bench_zero_cost, through the
# C calls and through ipcm.hpp, counted by callgrind (valgrind). Counted are
# the instructions that run in the library and in the paths' own object
# (libipcm*.so, libipcm_bench_paths.so) while the path runs: the simulator
# that serves the device calls, and the C runtime, are left out, since both
# forms of a path make the same calls on them.
#
#   bench/count_instructions.sh [BUILD_DIR]     default: build/ci-native
#
# Environment: IPCM_BENCH_CALLS  calls per path (default 2000)
set -euo pipefail

dir=${1:-build/ci-native}
prog=$dir/bench/ipcm_bench_zero_cost
calls=${IPCM_BENCH_CALLS:-2000}
export IPCM_BENCH_CALLS=$calls
# shellcheck source=bench/callgrind_setup.sh
. "$(dirname "${BASH_SOURCE[0]}")/callgrind_setup.sh"
callgrind_setup "$prog"

printf '%-12s %10s %10s %8s\n' path C C++ diff
# The function whose run is counted: the path itself, or for a received
# message the handler as the receive thread calls it.
entry()
{
	case $1.$2 in
	receive.c) echo 'zc::c_handler(*' ;;
	receive.cxx) echo 'ipcm::detail::HandlerOf<*>::call(*' ;;
	*) echo "zc::$2_$1(*" ;;
	esac
}

for path in send_param send_buffer read_msg read_piece receive; do
	declare -A per
	for lang in c cxx; do
		arg=0
		[ $lang = cxx ] && arg=1
		out=$scratch/$path.$lang
		callgrind_run "$out" "$(entry "$path" "$lang")" \
			"$prog" "--benchmark_filter=^BM_${path}/cxx:${arg}/"
		# Self cost of the library's functions and the paths' own.
		per[$lang]=$(callgrind_count "$out" '/libipcm(_bench_shared|_bench_paths)?\.so')
	done
	awk -v p="$path" -v c="${per[c]}" -v x="${per[cxx]}" -v n="$calls" \
		'BEGIN { printf "%-12s %10.1f %10.1f %+8.1f\n", p, c / n, x / n, (x - c) / n }'
done
