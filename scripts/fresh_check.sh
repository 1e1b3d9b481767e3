#!/usr/bin/env bash
# Try the README's two commands as a new user would, on a fresh Debian 12:
# a minbase root made by debootstrap, with git and ca-certificates and
# nothing else, the project cloned inside it where a user would clone it
# (--clone-at), then scripts/run.sh and scripts/test.sh run there through
# chroot. Prints how long each took. Not
# part of the test command: it downloads a root file system and every
# package the commands install, and takes long (the whole test command).
#
#   scripts/fresh_check.sh [--clone-at=DIR] ROOT [REPOSITORY [COMMAND...]]
#
#   --clone-at=DIR  where inside the root the project is cloned, an absolute
#               path (default /root/project, root's ~/project); missing
#               folders are made, so a long path tries the commands from a
#               deep folder
#   ROOT        a folder that is absent or empty, for the root (several GB);
#               the logs go beside it, to ROOT.run.log and ROOT.test.log
#   REPOSITORY  the git repository cloned inside (default: this one); its
#               checked-out branch is what is tried
#   COMMAND     run, test or both (the default), in the order given
#
# Needs root (debootstrap, chroot, mounts) and debootstrap. The root is left
# in place for a look inside; remove it with "rm -rf ROOT" (nothing is
# mounted there once this script has ended). Exits non-zero when a command
# fails.
set -euo pipefail

usage()
{
	sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

clone_at=/root/project
while [ $# -gt 0 ]; do
	case $1 in
	-h | --help)
		usage
		exit 0
		;;
	--clone-at=/*)
		clone_at=${1#--clone-at=}
		shift
		;;
	--clone-at=*)
		echo "fresh_check: --clone-at takes an absolute path" >&2
		exit 2
		;;
	*) break ;;
	esac
done
if [ $# -lt 1 ]; then
	usage >&2
	exit 2
fi
fail()
{
	echo "fresh_check: $*" >&2
	exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
command -v debootstrap >/dev/null || fail "needs debootstrap (apt-get install debootstrap)"

root=$1
repo=$(cd "${2:-$(dirname "${BASH_SOURCE[0]}")/..}" && git rev-parse --show-toplevel)
shift $(($# < 2 ? $# : 2))
commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=(run test)
for cmd in "${commands[@]}"; do
	case $cmd in
	run | test) ;;
	*) fail "unknown command '$cmd' (run or test)" ;;
	esac
done
branch=$(git -C "$repo" rev-parse --abbrev-ref HEAD)
mkdir -p "$root"
root=$(cd "$root" && pwd)
[ -z "$(ls -A "$root")" ] || fail "$root is not empty"

mounted=()
unmount_all()
{
	local i
	for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
		umount -l "${mounted[$i]}" 2>/dev/null || true
	done
}
trap unmount_all EXIT
mount_in()
{
	mkdir -p "$root$2"
	mount "${@:3}" "$1" "$root$2"
	mounted+=("$root$2")
}

echo "== debootstrap --variant=minbase bookworm $root (with git, ca-certificates)"
start=$SECONDS
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" \
	http://deb.debian.org/debian >"$root.debootstrap.log" 2>&1 ||
	fail "debootstrap failed; see $root.debootstrap.log"
echo "   $((SECONDS - start)) s"

# The machine's way to the package registry, and its name service.
cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/sources.list"
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

mount_in proc /proc -t proc
mount_in /sys /sys --rbind
mount_in /dev /dev --bind
mount_in /dev/pts /dev/pts --bind
mount_in tmpfs /dev/shm -t tmpfs
mount_in "$repo" /mnt/ipcm-origin --bind -o ro

echo "== git clone (branch $branch) into $clone_at"
chroot "$root" /bin/bash -lc "mkdir -p \"\$(dirname '$clone_at')\" && git clone -q --branch '$branch' /mnt/ipcm-origin '$clone_at'" ||
	fail "git clone failed"

status=0
for cmd in "${commands[@]}"; do
	echo "== scripts/$cmd.sh (log: $root.$cmd.log)"
	start=$SECONDS
	if chroot "$root" /bin/bash -lc "cd '$clone_at' && scripts/$cmd.sh" >"$root.$cmd.log" 2>&1; then
		result=passed
	else
		result=FAILED
		status=1
	fi
	echo "   scripts/$cmd.sh: $result in $((SECONDS - start)) s"
	tail -n 12 "$root.$cmd.log" | sed 's/^/   | /'
done
exit $status
