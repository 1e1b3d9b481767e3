#!/usr/bin/env bash
# Check the Debian packages that cpack made in a build folder, and with
# --consume install them into a temporary root and build the consumer
# projects against that root.
#
#   scripts/deb_check.sh [--consume] BUILD_DIR ARCH
#
# Checked: the four packages exist for ARCH with its architecture and
# their version; their dependencies on each other; their main files, with
# programs of the right machine; and that together they hold exactly what
# "cmake --install" installs, each file in one package only.
# Exits non-zero on the first failed check.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

consume=
if [ "${1:-}" = --consume ]; then
	consume=1
	shift
fi
if [ $# -ne 2 ]; then
	sed -n '2,13s/^# \{0,1\}//p' "$0" >&2
	exit 2
fi
build=$(cd "$1" && pwd)
arch=$2

fail()
{
	echo "deb_check: $arch: $*" >&2
	exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
major=${version%%.*}
debver=$version-1
runtime=libipcm$major
case $arch in
amd64) machine="x86-64" ;;
armhf) machine="ARM, EABI5" ;;
arm64) machine="ARM aarch64" ;;
*) fail "unknown architecture" ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# expect PACKAGE PATTERN... - every extended regular expression matches a
# path in PACKAGE's file list.
expect()
{
	local pkg=$1 pattern
	shift
	for pattern in "$@"; do
		grep -qE "^$pattern\$" "$tmp/$pkg.list" || fail "$pkg: no file matching $pattern"
	done
}

# field PACKAGE FIELD - a control field of the package.
field()
{
	dpkg-deb -f "$build/${1}_${debver}_$arch.deb" "$2"
}

packages=("$runtime" libipcm-dev ipcm-tools ipcm-sim)
# The Python package where the build made it (a cross build without the
# target's Python makes none).
python=
if grep -q '^IPCM_PYTHON_DIR:' "$build/CMakeCache.txt"; then
	python=python3-ipcm
	packages+=("$python")
fi
mapfile -t made < <(cd "$build" && find . -maxdepth 1 -name "*.deb" -printf "%f\n" | sort)
mapfile -t wanted < <(for p in "${packages[@]}"; do echo "${p}_${debver}_$arch.deb"; done | sort)
[ "${made[*]}" = "${wanted[*]}" ] || fail "packages are: ${made[*]:-none}; expected: ${wanted[*]}"

for p in "${packages[@]}"; do
	deb=$build/${p}_${debver}_$arch.deb
	[ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture $(field "$p" Architecture)"
	[ "$(field "$p" Version)" = "$debver" ] || fail "$p: Version $(field "$p" Version)"
	# Paths of files and links, as "cmake --install" lists them.
	dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$tmp/$p.list"
	mkdir -p "$tmp/$p"
	dpkg-deb -x "$deb" "$tmp/$p"
done

lib='usr/lib/([^/]+/)?'
expect "$runtime" "${lib}libipcm\.so\.$major" "${lib}libipcm_exercise\.so\.$major"
! grep -qE '\.so$|\.a$|^usr/include/' "$tmp/$runtime.list" || fail "$runtime: development files"
expect libipcm-dev usr/include/ipcm\.h usr/include/ipcm_exercise\.h "${lib}libipcm\.so" \
	"${lib}pkgconfig/ipcm\.pc" "${lib}cmake/ipcm/ipcmConfig\.cmake" \
	"${lib}cmake/ipcm/ipcmConfigVersion\.cmake" "${lib}cmake/ipcm/ipcmTargets\.cmake"
expect ipcm-tools usr/bin/ipcm_send usr/bin/ipcm_exercise 'usr/share/man/man1/ipcm_send\.1\.gz' \
	'usr/share/man/man1/ipcm_exercise\.1\.gz' 'usr/share/ipcm/wireshark/ipcm\.lua' \
	"${lib}wireshark/plugins/ipcm\.lua"
expect ipcm-sim usr/bin/ipcm_sim "${lib}ipcm/libipcm_sim_preload\.so" "${lib}ipcm/shim\.dynlist" \
	"${lib}libipcm_sim_inproc\.a" usr/include/ipcmsim/simulator\.hpp "${lib}pkgconfig/ipcm-sim\.pc" \
	"${lib}cmake/ipcm/ipcmSimTargets\.cmake" 'usr/share/man/man1/ipcm_sim\.1\.gz'

if [ -n "$python" ]; then
	expect "$python" 'usr/lib/python3/dist-packages/ipcm/__init__\.py' \
		'usr/lib/python3/dist-packages/ipcm/_ipcm\..*\.so' \
		'usr/lib/python3/dist-packages/ipcm-.*\.dist-info/entry_points\.txt'
	field "$python" Depends | grep -qF "$runtime (= $debver)" || fail "$python does not depend on $runtime"
fi
field libipcm-dev Depends | grep -qF "$runtime (= $debver)" || fail "libipcm-dev does not depend on $runtime"
field ipcm-tools Depends | grep -qF "$runtime (= $debver)" || fail "ipcm-tools does not depend on $runtime"
for p in "$runtime" ipcm-tools ipcm-sim; do
	field "$p" Depends | grep -qE '(^|, )libc6 ' || fail "$p does not depend on libc6"
done
for f in "$tmp/ipcm-tools/usr/bin/ipcm_send" "$tmp/ipcm-sim/usr/bin/ipcm_sim" \
	"$tmp/$runtime"/usr/lib/*/"libipcm.so.$major" "$tmp/$runtime/usr/lib/libipcm.so.$major"; do
	[ -e "$f" ] || continue
	file -L "$f" | grep -qF "$machine" || fail "$(basename "$f") is not for $machine: $(file -L "$f")"
done

# Nothing lost, nothing twice.
DESTDIR=$tmp/install cmake --install "$build" >/dev/null
(cd "$tmp/install" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/installed.list"
for p in "${packages[@]}"; do cat "$tmp/$p.list"; done | sort >"$tmp/packaged"
[ -z "$(sort "$tmp/packaged" | uniq -d)" ] || fail "in two packages: $(sort "$tmp/packaged" | uniq -d)"
diff -u "$tmp/installed.list" "$tmp/packaged" >"$tmp/diff" ||
	fail "packages differ from the install tree:$(echo; cat "$tmp/diff")"
echo "deb_check: $arch: ${packages[*]} checked"

[ -n "$consume" ] || exit 0

# The set installed together, as dpkg would, with the consumers on top.
for p in "${packages[@]}"; do
	dpkg-deb -x "$build/${p}_${debver}_$arch.deb" "$tmp/root"
done
"$ROOT/tests/install/install_check.sh" "$tmp/root/usr"
if [ -n "$python" ]; then
	# The package imports from the root, finding its library there.
	PYTHONPATH=$tmp/root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
		'import ipcm, ipcm.sim, ipcm.pytest_plugin; print("deb_check: imported ipcm", ipcm.__version__, "from", ipcm.__file__)' ||
		fail "$python: import ipcm failed from the unpacked packages"
	PYTHONPATH=$tmp/root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
		'import importlib.metadata as m; assert any(e.value == "ipcm.pytest_plugin" for e in m.entry_points(group="pytest11"))' ||
		fail "$python: no pytest11 entry point"
fi
for project in "$ROOT"/tests/install/consumers/*/ "$ROOT"/examples/; do
	[ -f "$project/CMakeLists.txt" ] || [ -f "$project/Makefile" ] || continue
	"$ROOT/scripts/consume.sh" "$tmp/root/usr" "$project" "$tmp/consumer/$(basename "$project")"
done
echo "deb_check: $arch: consumers built and run against the unpacked packages"
