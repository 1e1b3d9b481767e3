#!/bin/sh
# check_layers.sh refuses a tree whose engine includes the interposer's wire
# format, and passes the same tree without that line.
#
#   wrong_way.sh CHECK_LAYERS_SH
set -u
check=$1
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/sim/engine" "$tmp/sim/interpose"
printf '#pragma once\n' >"$tmp/sim/interpose/wire.hpp"
printf '#include <vector>\n#include "interpose/wire.hpp"\n' >"$tmp/sim/engine/engine.cpp"
out=$(bash "$check" "$tmp")
[ $? = 1 ] || { echo "not refused: $out"; exit 1; }
want='sim/engine/engine.cpp:2: engine includes interpose/wire.hpp (sim/interpose/wire.hpp, layer interpose)'
[ "$out" = "$want" ] || { echo "refused as: $out"; echo "expected: $want"; exit 1; }
printf '#include <vector>\n' >"$tmp/sim/engine/engine.cpp"
bash "$check" "$tmp" >/dev/null || { echo "a clean tree refused"; exit 1; }
echo "the wrong-way include refused, the clean tree passed"
