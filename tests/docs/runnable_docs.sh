#!/usr/bin/env bash
# The blocks of the documentation marked runnable, run: what a reader copies
# must work as written.
#
#   tests/docs/runnable_docs.sh SOURCE_DIR BUILD_DIR PREFIX CC CXX FILE.md...
#
# A block is marked by the line "<!-- runnable -->" (or "<!-- runnable
# status=N -->" for commands that must exit with N) right before it; the
# block is a fenced one (```sh, ```c or ```cpp) or an indented one (commands).
#   commands  each line is run by bash in a scratch folder, with build/main/
#             and build/ci-native/ standing for BUILD_DIR (a "# comment" at
#             the end of a line is dropped); it must exit 0 (or N)
#   C, C++    compiled against the install tree PREFIX (pkg-config ipcm, and
#             ipcm-sim when the snippet includes ipcmsim/), and run. A snippet
#             without main() is put into one (into a GoogleTest test when it
#             uses EXPECT_ or ASSERT_), its #include lines above it; one with
#             TEST() is linked with gtest_main. A program that does not create
#             the in-process simulator runs under PREFIX/bin/ipcm_sim.
# Each failure names the file and line of its block. Exits non-zero when a
# block fails, or when no block is marked at all.
set -uo pipefail

if [ $# -lt 6 ]; then
	sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" >&2
	exit 2
fi
src=$1 build=$2 prefix=$3 cc=$4 cxx=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PKG_CONFIG_LIBDIR
PKG_CONFIG_LIBDIR=$(find "$prefix" -type d -name pkgconfig | paste -sd:)
PKG_CONFIG_PATH=''

# Every marked block into $work/blocks/N.KIND, its origin in N.from and its
# expected status in N.status.
mkdir -p "$work/blocks"
doc=0
for md in "$@"; do
	doc=$((doc + 1))
	awk -v out="$work/blocks" -v file="${md#"$src"/}" -v doc="$doc" '
	function finish() {
		if (n != "") { close(path); n = "" }
		mode = ""
	}
	BEGIN { count = 0; mode = ""; n = "" }
	mode == "fenced" {
		if ($0 ~ /^```/) { finish(); next }
		print > path; next
	}
	mode == "indented" {
		if ($0 ~ /^    /) { sub(/^    /, ""); print > path; next }
		finish()
	}
	mode == "marked" {
		kind = ""
		if ($0 ~ /^```(sh|bash)$/) kind = "sh"
		else if ($0 ~ /^```c$/) kind = "c"
		else if ($0 ~ /^```(cpp|c\+\+)$/) kind = "cpp"
		if (kind != "") {
			mode = "fenced"
		} else if ($0 ~ /^    /) {
			kind = "sh"; mode = "indented"
		} else if ($0 ~ /^$/) {
			next
		} else {
			printf "%s:%d: a runnable mark before no block\n", file, NR > "/dev/stderr"
			mode = ""; next
		}
		count++; n = doc "_" count; path = out "/" n "." kind
		print file ":" NR > (out "/" n ".from"); close(out "/" n ".from")
		print status > (out "/" n ".status"); close(out "/" n ".status")
		if (mode == "indented") { sub(/^    /, ""); print > path }
		next
	}
	/^<!-- runnable( status=[0-9]+)? -->$/ {
		status = 0
		if (match($0, /status=[0-9]+/)) status = substr($0, RSTART + 7, RLENGTH - 7)
		mode = "marked"; next
	}
	' "$md" || exit 1
done

blocks=$(find "$work/blocks" -name '*.from' | wc -l)
if [ "$blocks" -eq 0 ]; then
	echo "runnable_docs: no block is marked runnable in: $*" >&2
	exit 1
fi

failures=0
failed()
{
	echo "FAILED: $1: $2" >&2
	[ -f "$work/log" ] && sed 's/^/  | /' "$work/log" >&2
	failures=$((failures + 1))
}

run_commands()
{
	local block=$1 from=$2 want=$3 line rc
	while IFS= read -r line; do
		line=$(printf '%s\n' "$line" | sed -E 's/[[:space:]]+#[^"'\'']*$//')
		[ -n "${line// /}" ] || continue
		line=$(printf '%s\n' "$line" | sed -E "s|(^\|[[:space:]=])build/(main\|ci-native)/|\\1$build/|g")
		(cd "$work/run" && bash -c "$line") >"$work/log" 2>&1
		rc=$?
		[ "$rc" -eq "$want" ] || failed "$from" "'$line' exited with $rc, not $want"
	done <"$block"
}

# wrap FILE - a snippet without main() as a program: its #include lines,
# then the rest as main's body (or a test's, when it asserts).
wrap()
{
	local f=$1
	if grep -qE '(^|[^A-Za-z_])(main|TEST|TEST_F|TEST_P) *\(' "$f"; then
		cat "$f"
		return
	fi
	grep -E '^#include' "$f"
	if grep -qE '(EXPECT|ASSERT)_' "$f"; then
		echo '#include <gtest/gtest.h>'
		echo 'TEST(Docs, Snippet)'
		echo '{'
		grep -vE '^#include' "$f"
		echo '}'
	else
		echo 'int main()'
		echo '{'
		grep -vE '^#include' "$f"
		echo 'return 0;'
		echo '}'
	fi
}

run_snippet()
{
	local block=$1 from=$2 kind=$3 prog=$work/prog pcs=(ipcm) compiler flags=() libs=()
	local source=$work/snippet.$kind
	wrap "$block" >"$source"
	grep -q 'ipcmsim/' "$source" && pcs+=(ipcm-sim)
	if [ "$kind" = c ]; then
		compiler=$cc
		flags=(-std=c11)
	else
		compiler=$cxx
		flags=(-std=c++20)
	fi
	grep -qE '(^|[^A-Za-z_])(TEST|TEST_F|TEST_P) *\(' "$source" && libs+=(-lgtest_main -lgtest)
	# shellcheck disable=SC2046 # pkg-config's words are meant to split
	if ! "$compiler" "${flags[@]}" -Wall -Wextra -o "$prog" "$source" \
		$(pkg-config --cflags ipcm "${pcs[@]}") \
		-Wl,-rpath,"$(pkg-config --variable=libdir ipcm)" \
		$(pkg-config --libs "${pcs[@]}") "${libs[@]}" -pthread >"$work/log" 2>&1; then
		failed "$from" "does not build"
		return
	fi
	local runner=()
	grep -q 'ipcmsim::Simulator' "$source" || runner=("$prefix/bin/ipcm_sim" --strict --)
	if ! (cd "$work/run" && "${runner[@]}" "$prog") >"$work/log" 2>&1; then
		failed "$from" "does not run"
	fi
}

mkdir -p "$work/run"
for from_file in "$work/blocks"/*.from; do
	n=$(basename "$from_file" .from)
	from=$(cat "$from_file")
	want=$(cat "$work/blocks/$n.status")
	block=$(find "$work/blocks" -name "$n.*" ! -name '*.from' ! -name '*.status')
	rm -f "$work/log"
	case $block in
	*.sh) run_commands "$block" "$from" "$want" ;;
	*.c) run_snippet "$block" "$from" c ;;
	*.cpp) run_snippet "$block" "$from" cpp ;;
	esac
done
echo "runnable_docs: $blocks blocks, $failures failed"
[ "$failures" -eq 0 ]
