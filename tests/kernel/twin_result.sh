#!/bin/sh
# On the host, once the guest of the twin's tests (test twin_suite) has run:
# the output and exit status of the twin test NAME, as twin_suite.sh left
# them in DIR/results/logs.
#
#   twin_result.sh DIR NAME
dir=$1
name=$2
logs=$dir/results/logs
if [ ! -f "$logs/$name.status" ]; then
	echo "twin.$name: no result: the guest did not run it (see the test twin_suite)" >&2
	exit 1
fi
cat "$logs/$name.log"
status=$(cat "$logs/$name.status")
[ "$status" = 124 ] && echo "twin.$name: timed out in the guest" >&2
exit "$status"
