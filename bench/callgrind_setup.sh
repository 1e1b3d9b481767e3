# shellcheck shell=bash
# What the instruction counters share, sourced by them:
#
#   callgrind_setup PROGRAM    fails unless valgrind is installed and PROGRAM
#                              is built; sets $scratch to a folder removed
#                              when the script exits
callgrind_setup()
{
	command -v valgrind >/dev/null || {
		echo "valgrind is not installed" >&2
		exit 1
	}
	[ -x "$1" ] || {
		echo "$1 not built" >&2
		exit 1
	}
	scratch=$(mktemp -d)
	trap 'rm -rf "$scratch"' EXIT
}
