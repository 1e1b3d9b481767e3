#!/usr/bin/env bash
# Inside the guest: run every test script the build listed for the twin
# (DIR/tests.list, one name a line; DIR/tests/NAME.sh), one after another
# (they share the one twin), each in a folder of its own under
# DIR/results/work with the timeout its script's first line names. Each
# one's output goes to DIR/results/logs/NAME.log and its exit status to
# NAME.status, where twin_result.sh reads them on the host.
#
#   twin_suite.sh DIR
set -u
dir=$1
res=$dir/results
mkdir -p "$res/logs" "$res/work" || exit 1
# The test programs serve the twin through the runner, not the interposer.
export IPCM_TEST_SIM_MODE=kernel
cut -d' ' -f1 /proc/uptime >"$res/uptime_at_first_test"
while IFS= read -r name; do
	[ -n "$name" ] || continue
	script=$dir/tests/$name.sh
	t=$(sed -n '1s/.*timeout \([0-9][0-9]*\)$/\1/p' "$script")
	mkdir -p "$res/work/$name"
	start=$(cut -d' ' -f1 /proc/uptime)
	(cd "$res/work/$name" && exec timeout -k 5 "${t:-300}" bash "$script") \
		>"$res/logs/$name.log" 2>&1 </dev/null
	echo $? >"$res/logs/$name.status"
	end=$(cut -d' ' -f1 /proc/uptime)
	printf '%-40s status %3s  %6.1fs\n' "$name" "$(cat "$res/logs/$name.status")" \
		"$(echo "$end - $start" | awk '{ print $1 - $3 }')"
done <"$dir/tests.list"
dmesg >"$res/dmesg.log" 2>&1
exit 0
