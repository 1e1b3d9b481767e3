#!/usr/bin/env bash
# Build ipcm (natively, in build/main) and send one text line with ipcm_send
# to the simulated companion core, which shows the line it received on its
# console (port 2). The simulator's report goes to standard error.
#
#   scripts/run.sh                  sends "hello world"
#   scripts/run.sh WORD [WORD...]   sends these words (the sender takes 1-3)
#
# Missing Debian packages are installed first (apt-get, through sudo when
# not root). Exits with the sender's exit status as the runner passes it on.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

[ $# -eq 0 ] && set -- hello world

ipcm_install cmake g++ make

# Only what this job runs: the library, the sender, the simulator's runner and
# its interposer, and the Python package where it can be built. "cmake --build build/main" builds the rest (examples, and
# the tests when GoogleTest is installed) in the same tree. Progress lines
# only; the compiler's messages come through on standard error.
echo "== building the library, ipcm_send and ipcm_sim in build/main" >&2
start=$SECONDS
cmake -S . -B build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPCM_WERROR=ON >/dev/null
targets=(ipcm_send ipcm_sim ipcm_sim_preload)
# The Python package too, where its build is configured (python3-dev and
# pybind11-dev installed), so that the README's Python command works next.
if [ -f build/main/python/ipcm/__init__.py ]; then
	targets+=(_ipcm)
fi
cmake --build build/main -j "$(ipcm_jobs)" --target "${targets[@]}" |
	sed -nu '/^\[ *[0-9]*%\]/p' >&2
echo "== built in $((SECONDS - start)) s" >&2

echo "== ipcm_sim -- ipcm_send $*" >&2
exec build/main/sim/ipcm_sim -- build/main/app/ipcm_send "$@"
