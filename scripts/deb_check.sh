#!/usr/bin/env bash
# Check the Debian packages that cpack made in a build folder, and with
# --consume install them into a temporary root and build the consumer
# projects against that root.
#
#   scripts/deb_check.sh [--consume] BUILD_DIR ARCH
#
# Checked: the packages exist for ARCH with its architecture (the driver's
# twin as dkms sources, where kernel/ has them: for all) and their version; their dependencies on each other, and on a package for
# every library that one of their programs or libraries needs; Multi-Arch
# and the loader cache's trigger; a summary line of each package's own;
# their main files, in the multiarch folder, with programs of the right
# machine built with the hardening flags; the doc folders; that together
# they hold exactly what "cmake --install" installs, each file in one
# package only; and lintian, which fails the check on any error or warning.
# --consume: natively, the consumer projects built and run against the
# unpacked set; for arm64 and armhf, the C consumer cross-built through the
# target's pkg-config (<triplet>-pkg-config) and run under qemu, against the
# host's runner with the target's interposer.
#
#   scripts/deb_check.sh --co-installable BUILD_DIR ARCH BUILD_DIR ARCH...
#
# Checks that the Multi-Arch: same packages of these architectures can be
# installed together: every file they share has the same bytes; and, the
# first architecture's ipcm-sim unpacked beside them, that its runner finds
# the interposer of each other architecture's programs by itself.
# Exits non-zero on the first failed check.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" = --co-installable ]; then
	shift
	tmp=$(mktemp -d)
	trap 'rm -rf "$tmp"' EXIT
	first='' sim_deb=''
	archs=()
	while [ $# -ge 2 ]; do
		for deb in "$1"/*_"$2".deb; do
			[ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || continue
			dpkg-deb -x "$deb" "$tmp/$2"
		done
		[ -d "$tmp/$2" ] || { echo "deb_check: $2: no Multi-Arch: same package in $1" >&2 && exit 1; }
		if [ -z "$first" ]; then
			first=$2
		else
			# Each architecture's own folder aside.
			diff -r "$tmp/$first" "$tmp/$2" >"$tmp/diff" || true
			if grep -vE '^Only in [^:]*/usr/lib: [a-z0-9_]+-linux-gnu[a-z]*$' "$tmp/diff" >&2; then
				echo "deb_check: $first and $2 cannot be installed together (the files above differ)" >&2
				exit 1
			fi
		fi
		archs+=("$2")
		[ -n "$sim_deb" ] || sim_deb=$(echo "$1"/ipcm-sim_*_"$2".deb)
		shift 2
	done
	echo "deb_check: the Multi-Arch: same packages of every architecture can be installed together"
	# One root: every architecture's interposer and the first's runner, as
	# dpkg installs ipcm-sim:ARCH beside ipcm-sim-preload of the others.
	root=$tmp/root
	mkdir -p "$root"
	for a in "${archs[@]}"; do
		cp -a "$tmp/$a/." "$root/"
	done
	dpkg-deb -x "$sim_deb" "$root"
	for a in "${archs[@]:1}"; do
		case $a in
		armhf) t=arm-linux-gnueabihf elf='\x7fELF\x01\x01\x01' machine='\x28' ;;
		arm64) t=aarch64-linux-gnu elf='\x7fELF\x02\x01\x01' machine='\xb7' ;;
		*) continue ;;
		esac
		# A program's ELF header is all the runner reads to choose; the
		# emulator stands in for qemu and shows what it was given.
		prog=$tmp/prog-$a
		{ printf "$elf"'\0\0\0\0\0\0\0\0\0\x02\0'"$machine"'\0'; head -c 44 /dev/zero; } >"$prog"
		chmod +x "$prog"
		out=$("$root/usr/bin/ipcm_sim" --emulator=echo -- "$prog" 2>&1 || true)
		grep -qF "LD_PRELOAD=$root/usr/bin/../lib/$t/ipcm/libipcm_sim_preload.so" <<<"$out" || {
			echo "deb_check: the runner of ${archs[0]} does not find the $a interposer:" >&2
			echo "$out" >&2
			exit 1
		}
	done
	echo "deb_check: the runner of ${archs[0]} finds every other architecture's interposer"
	exit 0
fi

consume=
if [ "${1:-}" = --consume ]; then
	consume=1
	shift
fi
if [ $# -ne 2 ]; then
	sed -n '2,21s/^# \{0,1\}//p' "$0" >&2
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
amd64) machine="x86-64" triplet=x86_64-linux-gnu ;;
armhf) machine="ARM, EABI5" triplet=arm-linux-gnueabihf ;;
arm64) machine="ARM aarch64" triplet=aarch64-linux-gnu ;;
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

# deb PACKAGE - the package's file (arch all for the dkms sources).
deb()
{
	local a=$arch
	[ "$1" = ipcm-twin-dkms ] && a=all
	echo "$build/${1}_${debver}_$a.deb"
}

# field PACKAGE FIELD - a control field of the package.
field()
{
	dpkg-deb -f "$(deb "$1")" "$2"
}

packages=("$runtime" libipcm-dev ipcm-tools ipcm-sim ipcm-sim-preload)
twin=
if [ -f "$ROOT/kernel/dkms.conf" ]; then
	twin=ipcm-twin-dkms
	packages+=("$twin")
fi
# The Python package where the build made it (a cross build without the
# target's Python makes none).
python=
if grep -q '^IPCM_PYTHON_DIR:' "$build/CMakeCache.txt"; then
	python=python3-ipcm
	packages+=("$python")
fi
mapfile -t made < <(cd "$build" && find . -maxdepth 1 -name "*.deb" -printf "%f\n" | sort)
mapfile -t wanted < <(for p in "${packages[@]}"; do basename "$(deb "$p")"; done | sort)
[ "${made[*]}" = "${wanted[*]}" ] || fail "packages are: ${made[*]:-none}; expected: ${wanted[*]}"

for p in "${packages[@]}"; do
	deb=$(deb "$p")
	want=$arch
	[ "$p" = "$twin" ] && want=all
	[ "$(field "$p" Architecture)" = "$want" ] || fail "$p: Architecture $(field "$p" Architecture)"
	[ "$(field "$p" Version)" = "$debver" ] || fail "$p: Version $(field "$p" Version)"
	# Paths of files and links, as "cmake --install" lists them.
	dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$tmp/$p.list"
	mkdir -p "$tmp/$p"
	dpkg-deb -x "$deb" "$tmp/$p"
done

lib="usr/lib/$triplet/"
expect "$runtime" "${lib}libipcm\.so\.$major" "${lib}libipcm_exercise\.so\.$major"
! grep -qE '\.so$|\.a$|^usr/include/' "$tmp/$runtime.list" || fail "$runtime: development files"
expect libipcm-dev usr/include/ipcm\.h usr/include/ipcm_exercise\.h "${lib}libipcm\.so" \
	"${lib}pkgconfig/ipcm\.pc" "${lib}cmake/ipcm/ipcmConfig\.cmake" \
	"${lib}cmake/ipcm/ipcmConfigVersion\.cmake" "${lib}cmake/ipcm/ipcmTargets\.cmake"
expect ipcm-tools usr/bin/ipcm_send usr/bin/ipcm_exercise 'usr/share/man/man1/ipcm_send\.1\.gz' \
	'usr/share/man/man1/ipcm_exercise\.1\.gz' 'usr/share/ipcm/wireshark/ipcm\.lua' \
	"${lib}wireshark/plugins/ipcm\.lua"
expect ipcm-sim-preload "${lib}ipcm/libipcm_sim_preload\.so"
field ipcm-sim Depends | grep -qF "ipcm-sim-preload (= $debver)" ||
	fail "ipcm-sim does not depend on its interposer"
expect ipcm-sim usr/bin/ipcm_sim "${lib}ipcm/shim\.dynlist" \
	"${lib}libipcm_sim_inproc\.a" usr/include/ipcmsim/simulator\.hpp "${lib}pkgconfig/ipcm-sim\.pc" \
	"${lib}cmake/ipcm/ipcmSimTargets\.cmake" 'usr/share/man/man1/ipcm_sim\.1\.gz'

if [ -n "$twin" ]; then
	src="usr/src/ipcm-twin-$version/"
	expect "$twin" "${src}dkms\.conf" "${src}Kbuild" "${src}ipcm_twin\.c" "${src}ipcm_driver\.h"
	grep -q '^PACKAGE_VERSION="'"$version"'"' "$tmp/$twin/${src}dkms.conf" ||
		fail "$twin: dkms.conf does not name version $version"
	field "$twin" Depends | grep -qE '(^|, )dkms( |,|$)' || fail "$twin does not depend on dkms"
fi
if [ -n "$python" ]; then
	expect "$python" 'usr/lib/python3/dist-packages/ipcm/__init__\.py' \
		'usr/lib/python3/dist-packages/ipcm/_ipcm\..*\.so' \
		'usr/lib/python3/dist-packages/ipcm-.*\.dist-info/entry_points\.txt'
	field "$python" Depends | grep -qF "$runtime (= $debver)" || fail "$python does not depend on $runtime"
fi
field libipcm-dev Depends | grep -qF "$runtime (= $debver)" || fail "libipcm-dev does not depend on $runtime"
field ipcm-tools Depends | grep -qF "$runtime (= $debver)" || fail "ipcm-tools does not depend on $runtime"
for p in "$runtime" ipcm-tools ipcm-sim ipcm-sim-preload; do
	field "$p" Depends | grep -qE '(^|, )libc6 ' || fail "$p does not depend on libc6"
done
for f in "$tmp/ipcm-tools/usr/bin/ipcm_send" "$tmp/ipcm-sim/usr/bin/ipcm_sim" \
	"$tmp/ipcm-sim-preload/usr/lib/$triplet/ipcm/libipcm_sim_preload.so" \
	"$tmp/$runtime/usr/lib/$triplet/libipcm.so.$major"; do
	file -L "$f" | grep -qF "$machine" || fail "$(basename "$f") is not for $machine: $(file -L "$f")"
done
expect ipcm-tools usr/lib/udev/rules\.d/60-ipcm\.rules
expect libipcm-dev usr/share/doc/libipcm-dev/html/index\.html \
	usr/share/doc/libipcm-dev/examples/README\.md usr/share/doc/libipcm-dev/examples/c/send_line\.c
for p in "${packages[@]}"; do
	expect "$p" "usr/share/doc/$p/copyright" "usr/share/doc/$p/changelog\.Debian\.gz"
done

# Multi-Arch, and the loader cache through the trigger alone.
for p in "$runtime" libipcm-dev ipcm-sim-preload; do
	[ "$(field "$p" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
done
dpkg-deb --ctrl-tarfile "$build/${runtime}_${debver}_$arch.deb" | tar -xO ./triggers 2>/dev/null |
	grep -qx 'activate-noawait ldconfig' || fail "$runtime does not activate ldconfig's trigger"
for p in "${packages[@]}"; do
	! dpkg-deb --ctrl-tarfile "$(deb "$p")" |
		tar -xO --wildcards './pre*' './post*' 2>/dev/null | grep -q ldconfig ||
		fail "$p: a maintainer script calls ldconfig"
done

# Descriptions: a summary line of each package's own, the body's lines
# indented by one space (two would make them verbatim).
mapfile -t summaries < <(for p in "${packages[@]}"; do field "$p" Description | sed -n 1p; done | sort -u)
[ ${#summaries[@]} -eq ${#packages[@]} ] || fail "packages share a summary line: ${summaries[*]}"
for p in "${packages[@]}"; do
	dpkg-deb -I "$(deb "$p")" | sed -n '/^ Description:/,/^ [A-Z][A-Za-z-]*:/p' |
		sed '1d;$d' | grep -q '^   ' && fail "$p: description lines indented twice"
done

# Every program and library: the hardening flags, and a package in Depends
# for each library it needs. The package that holds a library on this
# machine is asked of dpkg: a cross tool chain's copy (libc6-arm64-cross)
# stands for the target's package (libc6).
case $arch in
amd64) libdirs=("/lib/$triplet" "/usr/lib/$triplet") ;;
*) libdirs=("/usr/$triplet/lib") ;;
esac
declare -A holder
for p in "${packages[@]}"; do
	while read -r f; do holder[$(basename "$f")]=$p; done < <(grep -E '\.so\.[0-9]+$' "$tmp/$p.list")
done
for p in "${packages[@]}"; do
	depends=", $(field "$p" Depends),"
	while IFS= read -r -d '' f; do
		head -c 4 "$f" | grep -q ELF || continue
		name=${f#"$tmp/$p/"}
		readelf -lW "$f" | grep -q GNU_RELRO || fail "$p: $name has no RELRO segment"
		readelf -dW "$f" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "$p: $name is not linked with -z now"
		while read -r so; do
			if [ -n "${holder[$so]:-}" ]; then
				[ "${holder[$so]}" = "$p" ] && continue
				dep=${holder[$so]}
			else
				dep=
				for d in "${libdirs[@]}"; do
					[ -e "$d/$so" ] || continue
					dep=$(dpkg-query -S "$d/$so" 2>/dev/null | sed 's/: .*//;s/:.*//') && [ -n "$dep" ] && break
				done
				[ -n "$dep" ] || fail "$p: $name needs $so, which no package of this machine holds"
				dep=${dep%"-$arch-cross"}
			fi
			[[ $depends == *", $dep "* || $depends == *", $dep,"* ]] ||
				fail "$p: $name needs $so of $dep, which Depends ($(field "$p" Depends)) lacks"
		done < <(readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
	done < <(find "$tmp/$p" -type f ! -name '*.a' -print0)
done

# Nothing lost, nothing twice.
DESTDIR=$tmp/install cmake --install "$build" >/dev/null
(cd "$tmp/install" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/installed.list"
for p in "${packages[@]}"; do cat "$tmp/$p.list"; done | sort >"$tmp/packaged"
[ -z "$(sort "$tmp/packaged" | uniq -d)" ] || fail "in two packages: $(sort "$tmp/packaged" | uniq -d)"
diff -u "$tmp/installed.list" "$tmp/packaged" >"$tmp/diff" ||
	fail "packages differ from the install tree:$(echo; cat "$tmp/diff")"
# lintian: no error, no warning (the deliberate ones are overridden in the
# packages, each override with its reason).
debs=()
for p in "${packages[@]}"; do debs+=("$(deb "$p")"); done
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$tmp/lintian" 2>&1 ||
	fail "lintian:$(echo; grep -v 'root privileges' "$tmp/lintian")"
echo "deb_check: $arch: ${packages[*]} checked"

[ -n "$consume" ] || exit 0

# The set installed together, as dpkg would, with the consumers on top.
for p in "${packages[@]}"; do
	dpkg-deb -x "$(deb "$p")" "$tmp/root"
done

if [ "$arch" != amd64 ]; then
	# A user's C program cross-built against the target's packages in a
	# scratch root, as against a board's root file system: the target's
	# pkg-config is pkgconf under the triplet's name with the triplet's
	# personality (what Debian's pkgconf of that architecture installs), its
	# search path the multiarch folder of that root.
	pc=$tmp/bin/$triplet-pkg-config
	mkdir -p "$tmp/bin" "$tmp/cross"
	cat >"$tmp/$triplet.personality" <<EOF
Triplet: $triplet
DefaultSearchPaths: $tmp/root/usr/lib/$triplet/pkgconfig:$tmp/root/usr/share/pkgconfig
SystemIncludePaths: /usr/include
SystemLibraryPaths: /usr/lib/$triplet
EOF
	printf '#!/bin/sh\nexec pkgconf --personality=%s "$@"\n' "$tmp/$triplet.personality" >"$pc"
	chmod +x "$pc"
	make -s -C "$tmp/cross" -f "$ROOT/tests/install/consumers/pkgconfig/Makefile" \
		VPATH="$ROOT/tests/install/consumers/pkgconfig" PKG_CONFIG="$pc" CC="$triplet-gcc" \
		ipcm_hello || fail "the C consumer does not build with $triplet-gcc and $triplet-pkg-config"
	file "$tmp/cross/ipcm_hello" | grep -qF "$machine" || fail "ipcm_hello is not for $machine"
	# Run under qemu by this machine's runner, with the target's interposer.
	runner=$build/host/sim/ipcm_sim
	[ -x "$runner" ] || fail "no runner for this machine in $build/host/sim"
	"$runner" --strict --preload="$tmp/root/usr/lib/$triplet/ipcm/libipcm_sim_preload.so" \
		-- "$tmp/cross/ipcm_hello" "hello from $arch" >"$tmp/cross/log" 2>&1 ||
		fail "ipcm_hello under the runner:$(echo; cat "$tmp/cross/log")"
	grep -qF "[rtos console] hello from $arch" "$tmp/cross/log" ||
		fail "ipcm_hello's line did not arrive:$(echo; cat "$tmp/cross/log")"
	echo "deb_check: $arch: a C program cross-built with $triplet-pkg-config against the packages runs"
	exit 0
fi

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
