# shellcheck shell=bash
# What the instruction counters share, sourced by them:
#
#   callgrind_setup PROGRAM    fails unless valgrind is installed and PROGRAM
#                              is built; sets $scratch to a folder removed
#                              when the script exits
#   callgrind_run OUT FUNCTION PROGRAM [ARGS...]
#                              profiles PROGRAM while FUNCTION runs into OUT
#                              (its output in OUT.log, shown when it fails)
#   callgrind_count OUT OBJECT [CALLEE]
#                              the self cost in OUT of the functions whose
#                              object matches the regular expression OBJECT,
#                              and the inclusive cost of their calls to
#                              functions matching CALLEE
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

callgrind_run()
{
	local out=$1 fn=$2
	shift 2
	valgrind --tool=callgrind --callgrind-out-file="$out" --compress-strings=no \
		--compress-pos=no --collect-atstart=no "--toggle-collect=$fn" \
		"$@" >"$out.log" 2>&1 || {
		cat "$out.log" >&2
		exit 1
	}
}

callgrind_count()
{
	# The expressions through the environment: awk -v would take their
	# backslashes as escapes.
	CG_OBJECT=$2 CG_CALLEE=${3:-} awk '
		BEGIN { object = ENVIRON["CG_OBJECT"]; callee_re = ENVIRON["CG_CALLEE"] }
		/^ob=/ { ob = substr($0, 4) }
		/^fn=/ { mine = ob ~ object }
		/^cfn=/ { callee = substr($0, 5) }
		/^calls=/ { call = 1; next }
		/^[0-9+-]/ {
			if (call) {
				call = 0
				if (mine && callee_re != "" && callee ~ callee_re) total += $2
				next
			}
			if (mine) total += $2
		}
		END { print total + 0 }
	' "$1"
}
