#!/usr/bin/env bash
# The Python binding against C++, in one run: each benchmark program under
# ipcm_sim with the echo on both channels, pinned to CPU 0 (the runner and
# the program alike), then free; the Python figures as a ratio to the C++
# ones, the load average, and the allocations per message of the Python
# loops (malloc calls with PYTHONMALLOC=malloc; the C++ loops make none).
#
#   bench/python/run.sh [BUILD_DIR [MESSAGES]]    (default build/ci-native, 2000)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
B=$(cd "${1:-$ROOT/build/ci-native}" && pwd)
N=${2:-2000}
sim=$B/sim/ipcm_sim
py=/usr/bin/python3
export PYTHONPATH=$B/python

run()
{ # PIN PROGRAM... - "NAME NS" lines
	if [ "$1" = pinned ]; then
		shift
		taskset -c 0 "$sim" --quiet --echo=msg --echo=anon -- "$@"
	else
		shift
		"$sim" --quiet --echo=msg --echo=anon -- "$@"
	fi
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for pin in pinned free; do
	cxx=$(run $pin "$B/bench/ipcm_bench_py_baseline" "$N" 2>/dev/null)
	pyo=$(run $pin "$py" "$ROOT/bench/python/bench_binding.py" "$N" 2>/dev/null)
	echo "-- $pin (median ns per message, round trip through the runner's echo)"
	printf '%-11s %9s %9s %7s\n' loop C++ Python ratio
	while read -r name ns; do
		p=$(awk -v n="$name" '$1 == n && NF == 2 {print $2}' <<<"$pyo")
		awk -v n="$name" -v c="$ns" -v p="$p" 'BEGIN {printf "%-11s %9d %9d %7.2f\n", n, c, p, p / c}'
	done <<<"$cxx"
done
echo "-- allocations per message in the Python loops (all threads of the program)"
LD_PRELOAD=$B/bench/libipcm_bench_malloc_count.so PYTHONMALLOC=malloc \
	taskset -c 0 "$sim" --quiet --echo=msg --echo=anon -- "$py" "$ROOT/bench/python/bench_binding.py" "$N" 2>/dev/null |
	awk '$2 == "allocs" {a[$1] = $3; o[++n] = $1}
	     END {printf "%-11s %9s %15s\n", "loop", "allocs", "beyond the loop"
	          for (i = 1; i <= n; i++) printf "%-11s %9.2f %15.2f\n", o[i], a[o[i]], a[o[i]] - a["loop"]}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
