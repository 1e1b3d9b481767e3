#!/bin/sh
# The runner refuses a statically linked program, which nothing can be
# preloaded into, and names the way that serves it: --kernel.
#
#   refuses_static.sh IPCM_SIM STATIC_PROGRAM
#
# IPCM_TEST_EMULATOR: the command a cross build's runner runs under (words
# split at spaces), empty on the host.
# shellcheck disable=SC2086
out=$(${IPCM_TEST_EMULATOR:-} "$1" -- "$2" 2>&1)
status=$?
if [ $status -eq 0 ]; then
	echo "FAIL: the runner ran a static program under the interposer: $out"
	exit 1
fi
case $out in
*"statically linked"*"--kernel"*) ;;
*)
	echo "FAIL: the refusal does not say why and name --kernel: $out"
	exit 1
	;;
esac
case $out in
*"twin "*" ok"* | *FAIL*)
	echo "FAIL: the static program ran: $out"
	exit 1
	;;
esac
echo "refused: $out"
