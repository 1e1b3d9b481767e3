#!/usr/bin/env bash
# Format every C and C++ source of the project in place with clang-format
# (style from .clang-format).
#
#   scripts/format.sh           all sources
#   scripts/format.sh FILE...   these files
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

if ! command -v clang-format >/dev/null 2>&1; then
	echo "clang-format not found (Debian package clang-format)" >&2
	exit 1
fi

if [ $# -gt 0 ]; then
	files=("$@")
elif git rev-parse --git-dir >/dev/null 2>&1; then
	mapfile -t files < <(git ls-files --cached --others --exclude-standard \
		'*.c' '*.h' '*.cpp' '*.hpp' | sort -u)
else
	mapfile -t files < <(find lib sim app exercise tests bench -type f \
		\( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) | sort)
fi

existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
[ ${#existing[@]} -eq 0 ] && exit 0
clang-format -i "${existing[@]}"
