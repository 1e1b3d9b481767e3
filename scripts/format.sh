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

# shellcheck source=scripts/lib.sh
. scripts/lib.sh

if [ $# -gt 0 ]; then
	files=("$@")
else
	mapfile -t files < <(ipcm_sources)
fi
[ ${#files[@]} -eq 0 ] && exit 0
clang-format -i "${files[@]}"
