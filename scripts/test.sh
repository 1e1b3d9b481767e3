#!/usr/bin/env bash
# Build ipcm with warnings as errors and run its test suite in each of the
# configurations below, every one from its preset in CMakePresets.json and
# in its own directory build/ci-<name>.
#
#   scripts/test.sh                 all configurations
#   scripts/test.sh native tsan     only these
#
#   native   host build, shared library, benchmarks built (not run), reference
#            pages built (Doxygen warnings fail it)
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
#   clang    clang/clang++ with AddressSanitizer and UndefinedBehaviorSanitizer;
#            the fuzz targets run under libFuzzer for a bounded number of inputs
#   armhf    32-bit ARM cross build (64-bit off_t and time_t), under qemu-arm
#   aarch64  64-bit ARM cross build, under qemu-aarch64
#   kernel   host build whose programs run in a guest of Debian's kernel
#            under qemu-system-x86_64 (TCG) against the driver's twin, the
#            module built with kbuild (tests/kernel/guest_run.sh)
#   deb      Debian packages for amd64, armhf and arm64 (build/deb-<arch>),
#            checked, lintian among the checks; the amd64 set unpacked and
#            the consumers built on it, a C program cross-built against the
#            ARM sets with the target's pkg-config and run under qemu
#
# Missing Debian packages are installed first (apt-get, through sudo when
# not root). Exits non-zero when any configuration fails.
#
# Environment: IPCM_TEST_TIMEOUT  seconds per test without a timeout of its
#                                 own (default 300)
#              IPCM_CTEST_JOBS    parallel tests (default 8)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

ALL_CONFIGS=(native asan tsan clang armhf aarch64 kernel deb)
JOBS=$(ipcm_jobs)
CTEST_JOBS=${IPCM_CTEST_JOBS:-8}
TEST_TIMEOUT=${IPCM_TEST_TIMEOUT:-300}

usage()
{
	sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

configs=()
for arg in "$@"; do
	case $arg in
	-h | --help)
		usage
		exit 0
		;;
	native | asan | tsan | clang | armhf | aarch64 | kernel | deb)
		configs+=("$arg")
		;;
	*)
		echo "unknown configuration: $arg (one of: ${ALL_CONFIGS[*]})" >&2
		exit 2
		;;
	esac
done
[ ${#configs[@]} -eq 0 ] && configs=("${ALL_CONFIGS[@]}")

# ---- Packages -------------------------------------------------------------
packages=(cmake g++ make libgtest-dev googletest pkg-config mandoc file tshark)
# The event loops the examples run in (examples/loops/), for the host; an
# ARM configuration skips the loops whose library is not there for it.
packages+=(libuv1-dev libboost-dev libsystemd-dev libglib2.0-dev)
# The Python package and its tests (python/), for the host.
packages+=(python3-pybind11 pybind11-dev python3-dev python3-pytest python3-pytest-xdist)
for c in "${configs[@]}"; do
	case $c in
	native) packages+=(libbenchmark-dev doxygen) ;;
	# clang only recommends its run-times: the sanitizers' and libFuzzer's.
	clang) packages+=(clang libclang-rt-14-dev) ;;
	armhf) packages+=(g++-arm-linux-gnueabihf qemu-user) ;;
	aarch64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
	# The guest's kernel and the headers its modules build against.
	kernel) packages+=(linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static cpio liburing-dev libbenchmark-dev) ;;
	deb) packages+=(dpkg-dev lintian doxygen g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user) ;;
	esac
done
ipcm_install "${packages[@]}"

# ---- Formatting (a warning only) ------------------------------------------
if command -v clang-format >/dev/null 2>&1; then
	echo "== format check"
	mapfile -t existing < <(ipcm_sources)
	if [ ${#existing[@]} -gt 0 ] &&
		! clang-format --dry-run --Werror "${existing[@]}" >/dev/null 2>&1; then
		echo "warning: some sources are not formatted; run scripts/format.sh. Files:" >&2
		for f in "${existing[@]}"; do
			clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "  $f" >&2
		done
	fi
else
	echo "== format check skipped (no clang-format)"
fi

# ---- Sanitizer run-time settings --------------------------------------------
# Settings given by the caller come last and win.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

# sanitizer_runner COMPILER FLAGS - print the command prefix under which a
# program built by COMPILER with -fsanitize=FLAGS runs here: nothing, or
# setarch -R where the kernel's address-space randomisation leaves the
# sanitizer no room (seen with ThreadSanitizer and vm.mmap_rnd_bits above 28).
# Fails when neither works, with the reason on standard error, its first line
# a sentence of its own.
sanitizer_runner()
{
	local probe_dir rc=0 first
	probe_dir=$(mktemp -d)
	cat >"$probe_dir/probe.cpp" <<'EOF'
#include <thread>
int shared;
int main()
{
	std::thread t([] { shared = 1; });
	t.join();
	return shared == 1 ? 0 : 1;
}
EOF
	if ! "$1" -std=c++20 -pthread -fsanitize="$2" -o "$probe_dir/probe" \
		"$probe_dir/probe.cpp" 2>"$probe_dir/log"; then
		# The compiler's or the linker's first complaint says what is missing
		# (a run-time library, most often).
		first=$(grep -m1 -iE 'error|cannot|not found|no such' "$probe_dir/log" ||
			head -n1 "$probe_dir/log")
		echo "$1 cannot build with -fsanitize=$2: ${first:-no message}" >&2
		cat "$probe_dir/log" >&2
		rc=1
	elif "$probe_dir/probe" >/dev/null 2>&1; then
		:
	elif setarch "$(uname -m)" -R "$probe_dir/probe" >/dev/null 2>&1; then
		echo "setarch $(uname -m) -R"
	else
		echo "a program built with -fsanitize=$2 does not run here, not even" \
			"under setarch -R (try: sysctl vm.mmap_rnd_bits=28)" >&2
		rc=1
	fi
	rm -rf "$probe_dir"
	return $rc
}

# ---- One configuration --------------------------------------------------------
declare -A result elapsed

# run_debs - the deb configuration: each architecture's packages from its
# workflow preset (configure, build, cpack), then their check.
run_debs()
{
	local arch consume
	for arch in amd64 armhf arm64; do
		echo "== deb: deb-$arch"
		# Packages of an earlier version would count as surplus.
		rm -f "build/deb-$arch"/*.deb
		CMAKE_BUILD_PARALLEL_LEVEL=$JOBS cmake --workflow --preset "deb-$arch" || {
			result[deb]="FAILED ($arch build)"
			return 1
		}
		scripts/deb_check.sh --consume "build/deb-$arch" "$arch" || {
			result[deb]="FAILED ($arch check)"
			return 1
		}
	done
	scripts/deb_check.sh --co-installable build/deb-amd64 amd64 build/deb-armhf armhf \
		build/deb-arm64 arm64 || {
		result[deb]="FAILED (Multi-Arch)"
		return 1
	}
	result[deb]=passed
}

run_config()
{
	local name=$1 wrap=() prefix
	# Changes to the sanitizer settings stay within this configuration.
	local -x ASAN_OPTIONS=$ASAN_OPTIONS

	case $name in
	deb)
		run_debs
		return
		;;
	asan | tsan | clang)
		local compiler=g++ flags=address,undefined
		[ "$name" = tsan ] && flags=thread
		[ "$name" = clang ] && compiler=clang++
		local why
		why=$(mktemp)
		prefix=$(sanitizer_runner "$compiler" "$flags" 2>"$why") || {
			cat "$why" >&2
			result[$name]="FAILED ($(head -n1 "$why"))"
			rm -f "$why"
			return 1
		}
		rm -f "$why"
		[ -n "$prefix" ] && read -r -a wrap <<<"$prefix"
		;;
	armhf)
		# Leak checking of an ASan build under qemu-arm only finds qemu.
		ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
		;;
	esac
	[ ${#wrap[@]} -gt 0 ] && echo "== $name: running under ${wrap[*]}"

	echo "== $name: configure (preset $name, build/ci-$name)"
	cmake --preset "$name" || {
		result[$name]="FAILED (configure)"
		return 1
	}
	# The build runs the tests' discovery (gtest_discover_tests), so it
	# needs the same run-time wrapping as the tests.
	echo "== $name: build"
	"${wrap[@]}" cmake --build --preset "$name" -j "$JOBS" || {
		result[$name]="FAILED (build)"
		return 1
	}
	echo "== $name: test"
	"${wrap[@]}" ctest --preset "$name" -j "$CTEST_JOBS" --timeout "$TEST_TIMEOUT" || {
		result[$name]="FAILED (test)"
		return 1
	}
	result[$name]=passed
}

status=0
for c in "${configs[@]}"; do
	start=$SECONDS
	echo
	echo "======== $c"
	run_config "$c" || status=1
	elapsed[$c]=$((SECONDS - start))
done

echo
echo "======== summary"
for c in "${configs[@]}"; do
	printf '  %-8s %5ds  %s\n' "$c" "${elapsed[$c]}" "${result[$c]}"
done
[ $status -eq 0 ] && echo "all configurations passed" || echo "some configurations FAILED"
exit $status
