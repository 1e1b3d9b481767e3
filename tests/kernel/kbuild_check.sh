#!/usr/bin/env bash
# The driver's twin builds with kbuild against the installed kernel headers
# with no warning (W=1), from a folder laid out as the dkms source package
# lays it out (the driver's interface header beside the sources), and is the
# module it says it is. Exits 77 (skipped) on a machine without the headers.
#
#   kbuild_check.sh SOURCE_DIR WORK_DIR [KERNEL_VERSION]
set -uo pipefail

src=$1
work=$2
kver=${3:-}
if [ -z "$kver" ]; then
	for d in $(ls -d /lib/modules/*/build 2>/dev/null | sort -V); do
		kver=$(basename "$(dirname "$d")")
	done
fi
if [ -z "$kver" ] || [ ! -f "/lib/modules/$kver/build/Makefile" ]; then
	echo "SKIP: no kernel headers in /lib/modules/*/build (Debian: linux-headers-amd64)"
	exit 77
fi

fails=0
fail()
{
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}

rm -rf "$work" && mkdir -p "$work/twin" || exit 1
cp "$src"/kernel/Kbuild "$src"/kernel/Makefile "$src"/kernel/dkms.conf "$src"/kernel/*.c \
	"$src"/kernel/*.h "$src"/lib/driver/ipcm_driver.h "$work/twin/" || exit 1
if ! make -C "/lib/modules/$kver/build" M="$work/twin" W=1 modules >"$work/kbuild.log" 2>&1; then
	cat "$work/kbuild.log" >&2
	echo "FAIL: the module does not build against $kver" >&2
	exit 1
fi
grep -i 'warning:' "$work/kbuild.log" >&2 && fail "the build warns"
ko=$work/twin/ipcm_twin.ko
[ -f "$ko" ] || { echo "FAIL: no ipcm_twin.ko" >&2; exit 1; }
modinfo=$(command -v modinfo || echo /sbin/modinfo)
[ "$("$modinfo" -F license "$ko")" = "Dual MIT/GPL" ] || fail "license: $("$modinfo" -F license "$ko")"
"$modinfo" -F vermagic "$ko" | grep -q "^$kver " || fail "not built for $kver"
for p in region_base region_size queue_max; do
	"$modinfo" -F parm "$ko" | grep -q "^$p:" || fail "no parameter $p"
done
# The driver's nodes and the server's, by name.
strings "$ko" >"$work/strings"
for n in ipcm_core ipcm ipcm_sys ipcm_anon ipcm_twin; do
	grep -qE "(^|/)$n\$" "$work/strings" || fail "no node name $n in the module"
done
# The dkms description builds the module it names.
grep -q '^BUILT_MODULE_NAME\[0\]="ipcm_twin"' "$work/twin/dkms.conf" || fail "dkms.conf names another module"

[ $fails = 0 ] && echo "ipcm_twin.ko builds cleanly for $kver"
exit $((fails > 0))
