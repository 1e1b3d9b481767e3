#!/usr/bin/env bash
# Build a project that uses ipcm against an installed ipcm tree, the way
# another project would, and run its checks.
#
#   scripts/consume.sh [OPTIONS] PREFIX PROJECT WORKDIR
#
#   PREFIX   the install tree (cmake --install --prefix PREFIX, or the usr/
#            folder of unpacked Debian packages)
#   PROJECT  the project's folder:
#              with CMakeLists.txt: configured with CMAKE_PREFIX_PATH=PREFIX,
#                built, then its tests run by ctest
#              with a Makefile: "make check" with pkg-config restricted to
#                PREFIX and IPCM_SIM set to the installed runner
#   WORKDIR  build folder, emptied first
#
# Options (a cross build gives all three):
#   --toolchain FILE   CMake toolchain file
#   --cc CC --cxx CXX  compilers for a Makefile project
#   --emulator CMD     command that runs the target's programs here
#
# Exits non-zero when the build or a check fails.
set -euo pipefail

usage()
{
	sed -n '2,22s/^# \{0,1\}//p' "$0"
}

toolchain='' cc='' cxx='' emulator=''
while [ $# -gt 0 ]; do
	case $1 in
	--toolchain) toolchain=$2 && shift 2 ;;
	--cc) cc=$2 && shift 2 ;;
	--cxx) cxx=$2 && shift 2 ;;
	--emulator) emulator=$2 && shift 2 ;;
	-h | --help) usage && exit 0 ;;
	-*) echo "consume.sh: unknown option $1" >&2 && exit 2 ;;
	*) break ;;
	esac
done
if [ $# -ne 3 ]; then
	usage >&2
	exit 2
fi
prefix=$(cd "$1" && pwd)
project=$(cd "$2" && pwd)
work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

echo "== $(basename "$project") against $prefix"
if [ -f "$project/CMakeLists.txt" ]; then
	args=(-DCMAKE_PREFIX_PATH="$prefix")
	# A cross toolchain searches its own root only; the tree is another.
	[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$prefix")
	cmake -S "$project" -B "$work" "${args[@]}"
	cmake --build "$work" -j 4
	(cd "$work" && ctest --output-on-failure --no-tests=error)
elif [ -f "$project/Makefile" ]; then
	# Only the tree's own .pc files, never the machine's.
	pcdirs=$(find "$prefix" -type d -name pkgconfig | paste -sd:)
	vars=(-C "$work" -f "$project/Makefile" VPATH="$project"
		IPCM_SIM="${emulator:+$emulator }$prefix/bin/ipcm_sim" EMULATOR="$emulator")
	[ -n "$cc" ] && vars+=(CC="$cc")
	[ -n "$cxx" ] && vars+=(CXX="$cxx")
	PKG_CONFIG_LIBDIR=$pcdirs PKG_CONFIG_PATH='' make "${vars[@]}" check
else
	echo "consume.sh: $project has neither CMakeLists.txt nor Makefile" >&2
	exit 2
fi
