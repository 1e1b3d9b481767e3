#!/usr/bin/env bash
# Run one command in a guest kernel booted under qemu (TCG), on the host's
# own file system, and give back its output and exit status.
#
#   guest_run.sh [--ko FILE]... [--timeout S] [--results DIR] [--env NAME]...
#                [--cache DIR] [--cpus N] [--kernel VERSION] [--arch ARCH]
#                -- COMMAND [ARG...]
#
# The guest boots the host's installed Debian kernel (/boot/vmlinuz-VERSION,
# its modules from /lib/modules/VERSION) with 1 GiB of memory, of which 16 MiB
# at 0x30000000 are reserved at boot (memmap=) for a window that /dev/mem
# maps. A busybox initramfs, built on the first run and kept in the cache
# folder, mounts the host's root read-only over virtio 9p, a tmpfs on /tmp,
# binds /dev, /proc and /sys into it, loads each --ko module in the order
# given, and runs COMMAND chrooted into the host's root, in the caller's
# current folder, with the caller's PATH, HOME, LANG, LC_ALL, USER, TERM,
# every IPCM_* and *SAN_OPTIONS variable and each --env NAME.
#
#   --ko FILE       a module to load (insmod) before COMMAND; repeatable
#   --timeout S     seconds for the whole run, boot included (default 600)
#   --results DIR   a host folder the guest may write, at the same path there
#                   (created when missing); everything else is read-only
#   --env NAME      pass the caller's variable NAME too; repeatable
#   --cache DIR     where the initramfs is kept (default $IPCM_GUEST_CACHE,
#                   else build/guest in the source tree)
#   --cpus N        virtual CPUs (default 2)
#   --kernel VER    the kernel version (default: the newest in /boot with
#                   its modules in /lib/modules)
#   --arch ARCH     x86_64 (default) or aarch64; for aarch64 --kernel-root
#                   names the folder the arm64 kernel, its modules (depmod
#                   -b run) and an arm64 busybox-static were unpacked into
#                   (dpkg -x); the region is then the last 16 MiB of the
#                   guest's memory (mem=1008M: 0x7F000000), and COMMAND runs
#                   with that busybox's shell (docs/kernel.md, "arm64")
#   --kernel-root D see --arch
#   --print-kernel  print the kernel version that would boot and exit (the
#                   one a module must be built for)
#
# COMMAND's standard output and error come back on this script's own, after
# the guest has powered off. The exit status is COMMAND's, or:
#   120  the guest did not boot (no 9p share reached: qemu, the kernel or the
#        initramfs failed; the console's last lines are shown)
#   121  a --ko module did not load (insmod's message is shown)
#   122  the guest stopped before COMMAND had finished (a panic, a crash)
#   124  the timeout passed (the guest was stopped)
#   2    wrong usage
# A folder the guest sees as the host's /tmp is its own tmpfs: the current
# folder, COMMAND and the modules must not lie under the host's /tmp (a
# --results folder may).
#
# Environment: IPCM_GUEST_KEEP=1 keeps the transfer folder (console log,
# the guest's script) and prints its path.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ME=guest_run

kos=()
timeout=600
results=
cache=${IPCM_GUEST_CACHE:-$ROOT/build/guest}
cpus=2
kver=
arch=x86_64
kroot=
extra_env=()
print_kernel=0

usage()
{
	sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" | sed '/^set -euo/d'
}

die_usage()
{
	echo "$ME: $*" >&2
	echo "usage: guest_run.sh [--ko FILE]... [--timeout S] [--results DIR] -- COMMAND [ARG...]" >&2
	exit 2
}

while [ $# -gt 0 ]; do
	case $1 in
	--ko)
		[ $# -ge 2 ] || die_usage "--ko needs a file"
		[ -f "$2" ] || die_usage "no module file $2"
		kos+=("$(realpath "$2")")
		shift 2
		;;
	--timeout)
		[ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || die_usage "--timeout needs a whole number of seconds"
		timeout=$2
		shift 2
		;;
	--results)
		[ $# -ge 2 ] || die_usage "--results needs a folder"
		mkdir -p "$2"
		results=$(realpath "$2")
		shift 2
		;;
	--env)
		[ $# -ge 2 ] && [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die_usage "--env needs a variable name"
		extra_env+=("$2")
		shift 2
		;;
	--cache)
		[ $# -ge 2 ] || die_usage "--cache needs a folder"
		cache=$2
		shift 2
		;;
	--cpus)
		[ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || die_usage "--cpus needs a count"
		cpus=$2
		shift 2
		;;
	--kernel)
		[ $# -ge 2 ] || die_usage "--kernel needs a version"
		kver=$2
		shift 2
		;;
	--arch)
		[ $# -ge 2 ] || die_usage "--arch needs x86_64 or aarch64"
		case $2 in x86_64 | aarch64) arch=$2 ;; *) die_usage "unknown --arch $2" ;; esac
		shift 2
		;;
	--kernel-root)
		[ $# -ge 2 ] || die_usage "--kernel-root needs a folder"
		kroot=$(realpath "$2")
		shift 2
		;;
	--print-kernel)
		print_kernel=1
		shift
		;;
	-h | --help)
		usage
		exit 0
		;;
	--)
		shift
		break
		;;
	*) die_usage "unknown option $1" ;;
	esac
done
[ $# -gt 0 ] || [ $print_kernel = 1 ] || die_usage "no COMMAND"

# ---- The kernel ------------------------------------------------------------
if [ "$arch" = aarch64 ]; then
	[ -n "$kroot" ] || die_usage "--arch aarch64 needs --kernel-root"
	boot=$kroot/boot
	modroot=$kroot/lib/modules
	busybox=$kroot/bin/busybox
	qemu="qemu-system-aarch64"
else
	boot=${kroot:+$kroot}/boot
	modroot=${kroot:+$kroot}/lib/modules
	busybox=/bin/busybox
	qemu="qemu-system-x86_64"
fi
if [ -z "$kver" ]; then
	for v in $(ls "$boot" 2>/dev/null | sed -n 's/^vmlinuz-//p' | sort -V); do
		[ -d "$modroot/$v" ] && kver=$v
	done
fi
vmlinuz=$boot/vmlinuz-$kver
if [ -z "$kver" ] || [ ! -r "$vmlinuz" ] || [ ! -d "$modroot/$kver" ]; then
	echo "$ME: no kernel with its modules in $boot and $modroot (install linux-image-amd64)" >&2
	exit 120
fi
if [ $print_kernel = 1 ]; then
	echo "$kver"
	exit 0
fi
command -v "$qemu" >/dev/null || {
	echo "$ME: $qemu not found (install qemu-system-x86 or qemu-system-arm)" >&2
	exit 120
}
[ -x "$busybox" ] || {
	echo "$ME: no static busybox at $busybox (install busybox-static)" >&2
	exit 120
}
here=$(pwd -P)
case $here/ in /tmp/*)
	echo "$ME: the current folder $here is under /tmp, which the guest replaces with its own" >&2
	exit 2
	;;
esac

# ---- The initramfs (cached) ---------------------------------------------
# The 9p client's modules, in the order their symbols need.
ninep_mods=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
	netfs fscache 9pnet 9pnet_virtio 9p)
# The guest's first program. It runs from the initramfs with busybox's
# applets; everything it learns of the run is in /xfer (the transfer share).
read -r -d '' init_script <<'EOF' || true
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /xfer /host /results
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do
	insmod /modules/$m.ko 2>/dev/null || echo "guest: insmod $m failed" >/dev/console
done
off() {
	sync
	poweroff -f
}
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 xfer /xfer; then
	echo "guest: no transfer share" >/dev/console
	off
fi
echo booted >/xfer/booted
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /host ||
	{ echo "no host root share" >/xfer/bootfail; off; }
mount -t tmpfs -o mode=1777 tmpfs /host/tmp
mount -o bind /dev /host/dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /host/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /host/dev/shm
mount -o bind /proc /host/proc
mount -o bind /sys /host/sys
if [ -s /xfer/results ]; then
	r=$(cat /xfer/results)
	mkdir -p "/host$r"
	mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results "/host$r" ||
		{ echo "no results share at $r" >/xfer/bootfail; off; }
fi
ip link set lo up 2>/dev/null
hostname guest
n=0
while [ -f /xfer/ko.$n ]; do
	if ! insmod /xfer/ko.$n >/xfer/modfail 2>&1; then
		echo "$(cat /xfer/ko.$n.name): $(cat /xfer/modfail)" >/xfer/modfail
		off
	fi
	rm -f /xfer/modfail
	n=$((n + 1))
done
cp /xfer/command /host/tmp/.guest_command
echo started >/xfer/started
shell="/bin/bash"
# A guest of another architecture than the host's root: the initramfs's own
# busybox is the shell there.
if [ -f /xfer/own_shell ]; then
	mkdir -p /host/tmp/.guest && cp /bin/busybox /host/tmp/.guest/busybox
	shell="/tmp/.guest/busybox sh"
fi
chroot /host $shell /tmp/.guest_command </dev/null >/xfer/stdout 2>/xfer/stderr
echo $? >/xfer/status
off
EOF

mkdir -p "$cache"
key=$( (
	echo "$arch $kver"
	printf '%s\n' "${ninep_mods[@]}"
	echo "$init_script"
	stat -c '%s %Y' "$busybox" "$vmlinuz"
) | sha256sum | cut -c1-16)
initrd=$cache/initramfs-$arch-$kver-$key.cpio.gz
if [ ! -s "$initrd" ]; then
	staging=$(mktemp -d)
	mkdir -p "$staging/bin" "$staging/modules"
	cp "$busybox" "$staging/bin/busybox"
	printf '%s\n' "$init_script" >"$staging/init"
	chmod 755 "$staging/init"
	for m in "${ninep_mods[@]}"; do
		f=$(sed -n "s@^\(kernel/[^:]*/$m\.ko[.a-z]*\):.*@\1@p" "$modroot/$kver/modules.dep")
		# Built into this kernel (arm64's virtio core, say): nothing to load.
		if [ -z "$f" ] && grep -q "/$m\.ko\$" "$modroot/$kver/modules.builtin" 2>/dev/null; then
			continue
		fi
		[ -n "$f" ] || {
			rm -rf "$staging"
			echo "$ME: module $m not in $modroot/$kver" >&2
			exit 120
		}
		case $f in
		*.ko) cp "$modroot/$kver/$f" "$staging/modules/$m.ko" ;;
		*.ko.xz) xz -dc "$modroot/$kver/$f" >"$staging/modules/$m.ko" ;;
		*.ko.zst) zstd -qdc "$modroot/$kver/$f" >"$staging/modules/$m.ko" ;;
		*.ko.gz) gzip -dc "$modroot/$kver/$f" >"$staging/modules/$m.ko" ;;
		esac
		echo "$m" >>"$staging/modules/order"
	done
	(cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd.$$"
	mv "$initrd.$$" "$initrd"
	rm -rf "$staging"
fi

# ---- The run -----------------------------------------------------------
xfer=$(mktemp -d "${TMPDIR:-/tmp}/guest_run.XXXXXX")
cleanup()
{
	if [ "${IPCM_GUEST_KEEP:-0}" = 1 ]; then
		echo "$ME: transfer folder kept: $xfer" >&2
	else
		rm -rf "$xfer"
	fi
}
trap cleanup EXIT
# The qemu process runs as the caller: the guest's root writes files the
# caller owns.
chmod 777 "$xfer"

i=0
for k in "${kos[@]}"; do
	cp "$k" "$xfer/ko.$i"
	echo "$k" >"$xfer/ko.$i.name"
	i=$((i + 1))
done
[ -n "$results" ] && echo "$results" >"$xfer/results"
# The host's programs do not run in an arm64 guest: its commands run with
# the initramfs's busybox (and run arm64 programs: static ones, or through
# the cross loader).
[ "$arch" = aarch64 ] && touch "$xfer/own_shell"

{
	echo "# written by guest_run.sh"
	pass=(PATH HOME LANG LC_ALL USER LOGNAME TERM "${extra_env[@]}")
	while IFS= read -r name; do pass+=("$name"); done < <(compgen -e | grep -E '^(IPCM_|[ALTM]?SAN_OPTIONS$|UBSAN_OPTIONS$)' || true)
	for name in "${pass[@]}"; do
		[ -n "${!name+set}" ] && printf 'export %s=%q\n' "$name" "${!name}"
	done
	printf 'cd %q || exit 127\n' "$here"
	printf 'exec'
	printf ' %q' "$@"
	printf '\n'
} >"$xfer/command"

# The reserved region: on x86 16 MiB at 0x30000000 (memmap=); on the arm64
# virt machine, whose memory starts at 0x40000000, the kernel is kept off
# the last 16 MiB of the 1 GiB (mem=), at 0x7F000000.
if [ "$arch" = aarch64 ]; then
	machine=(-M virt -cpu cortex-a57)
	console=ttyAMA0
	reserve="mem=1008M"
else
	machine=(-cpu max)
	console=ttyS0
	reserve="memmap=16M\$0x30000000"
fi
qemu_args=("${machine[@]}" -m 1024 -smp "$cpus" -nographic -no-reboot
	-monitor none -net none -serial "file:$xfer/console.log"
	-kernel "$vmlinuz" -initrd "$initrd"
	-append "console=$console quiet panic=-1 $reserve rdinit=/init"
	-fsdev "local,id=xfer,path=$xfer,security_model=none"
	-device "virtio-9p-pci,fsdev=xfer,mount_tag=xfer"
	-fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap"
	-device "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot")
if [ -n "$results" ]; then
	qemu_args+=(-fsdev "local,id=results,path=$results,security_model=none,multidevs=remap"
		-device "virtio-9p-pci,fsdev=results,mount_tag=results")
fi

rc=0
timeout -k 10 "$timeout" "$qemu" "${qemu_args[@]}" </dev/null >"$xfer/qemu.log" 2>&1 || rc=$?

show_console()
{
	echo "$ME: the guest's console, last lines:" >&2
	tail -n 30 "$xfer/console.log" 2>/dev/null | sed 's/^/  /' >&2 || true
	[ -s "$xfer/qemu.log" ] && sed 's/^/  qemu: /' "$xfer/qemu.log" >&2
	return 0
}

[ -f "$xfer/stdout" ] && cat "$xfer/stdout"
[ -f "$xfer/stderr" ] && cat "$xfer/stderr" >&2

if [ -f "$xfer/status" ]; then
	exit "$(cat "$xfer/status")"
fi
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
	echo "$ME: timed out after ${timeout}s$([ -f "$xfer/started" ] && echo " running: $*" || echo " before the command started")" >&2
	show_console
	exit 124
fi
if [ -f "$xfer/modfail" ]; then
	echo "$ME: module did not load: $(cat "$xfer/modfail")" >&2
	exit 121
fi
if [ ! -f "$xfer/booted" ] || [ -f "$xfer/bootfail" ]; then
	echo "$ME: the guest did not boot${rc:+ (qemu status $rc)}$([ -f "$xfer/bootfail" ] && echo ": $(cat "$xfer/bootfail")")" >&2
	show_console
	exit 120
fi
echo "$ME: the guest stopped before the command finished (qemu status $rc)" >&2
show_console
exit 122
