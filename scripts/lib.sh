# shellcheck shell=bash
# Helpers shared by scripts/test.sh and scripts/run.sh. Sourced, not run.

# ipcm_install PACKAGE... - install the Debian packages that are missing.
# Nothing happens (not even an apt-get update) when all are present.
ipcm_install()
{
	local missing=() pkg
	for pkg in "$@"; do
		if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
			missing+=("$pkg")
		fi
	done
	[ ${#missing[@]} -eq 0 ] && return 0

	if ! command -v apt-get >/dev/null 2>&1; then
		echo "missing packages: ${missing[*]} (no apt-get here; install them by hand)" >&2
		return 1
	fi
	local sudo=()
	if [ "$(id -u)" -ne 0 ]; then
		if ! command -v sudo >/dev/null 2>&1; then
			echo "missing packages: ${missing[*]} (not root and no sudo)" >&2
			return 1
		fi
		sudo=(sudo)
	fi
	echo "== installing: ${missing[*]}"
	"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
	"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ipcm_jobs - parallel build jobs for this machine.
ipcm_jobs()
{
	nproc 2>/dev/null || echo 2
}

# ipcm_sources - print the project's C and C++ sources that exist, one a line
# (tracked and untracked-but-not-ignored ones in a git checkout).
ipcm_sources()
{
	local files=() f
	if git rev-parse --git-dir >/dev/null 2>&1; then
		mapfile -t files < <(git ls-files --cached --others --exclude-standard \
			'*.c' '*.h' '*.cpp' '*.hpp' | sort -u)
	else
		mapfile -t files < <(find lib sim app capture exercise tests bench -type f \
			\( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) | sort)
	fi
	for f in "${files[@]}"; do [ -f "$f" ] && printf '%s\n' "$f"; done
	return 0
}
