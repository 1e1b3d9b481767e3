#!/bin/sh
# check_layers.sh on a copy of the tree's sources: unchanged it passes;
# with one fault planted at a time it fails and names that fault alone -
# includes that run the wrong way (from the tools' toolkit into the library
# and the engine, from the library and the engine into the toolkit, from
# the engine into the interposer, from the kernel module into the library)
# and a source in a folder without a layer.
#
#   wrong_way.sh CHECK_LAYERS_SH SOURCE_DIR
set -u
check=$1
src=$2
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
tree=$tmp/tree
mkdir "$tree" || exit 2
# What the check reads: the sources and the templates of generated headers.
(cd "$src" && find . -mindepth 1 -type d \( -name '.*' -o -path './build*' -o \
	-exec test -e '{}/CMakeCache.txt' ';' \) -prune -o -type f \( -name '*.c' -o \
	-name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' -o -name '*.hh' -o \
	-name '*.hpp' -o -name '*.inc' -o -name '*.in' \) -print | tar -cf - -T -) |
	(cd "$tree" && tar -xf -) || exit 2

out=$(bash "$check" "$tree") || { echo "the tree as it is refused:"; echo "$out"; exit 1; }

failed=0
# FILE LINE WANT: LINE added at the end of FILE (created if need be) makes
# the check fail with WANT ("@" standing for the new line's number) as its
# only line; FILE is then put back.
plant() {
	file=$tree/$1
	mkdir -p "$(dirname "$file")"
	saved=$tmp/saved
	rm -f "$saved"
	[ -e "$file" ] && cp "$file" "$saved"
	n=$(($( [ -e "$file" ] && wc -l <"$file" || echo 0) + 1))
	printf '%s\n' "$2" >>"$file"
	want=$(printf '%s' "$3" | sed "s/@/$n/")
	got=$(bash "$check" "$tree")
	status=$?
	if [ $status != 1 ] || [ "$got" != "$want" ]; then
		echo "$1 with '$2': status $status, output:"
		echo "$got"
		echo "expected status 1 and: $want"
		failed=1
	fi
	if [ -e "$saved" ]; then cp "$saved" "$file"; else rm -f "$file"; fi
}

plant cli/parse.cpp '#include "ipcm_private.h"' \
	'cli/parse.cpp:@: cli includes ipcm_private.h (lib/ipcm_private.h, layer lib)'
plant cli/parse.cpp '#include "engine/pool.hpp"' \
	'cli/parse.cpp:@: cli includes engine/pool.hpp (sim/engine/pool.hpp, layer engine)'
plant lib/ipcm_port.cpp '#include "ipcmcli/parse.hpp"' \
	'lib/ipcm_port.cpp:@: lib includes ipcmcli/parse.hpp (cli/include/ipcmcli/parse.hpp, layer cli)'
plant sim/engine/engine.cpp '#include "ipcmcli/parse.hpp"' \
	'sim/engine/engine.cpp:@: engine includes ipcmcli/parse.hpp (cli/include/ipcmcli/parse.hpp, layer cli)'
plant sim/engine/engine.cpp '#include "interpose/wire.hpp"' \
	'sim/engine/engine.cpp:@: engine includes interpose/wire.hpp (sim/interpose/wire.hpp, layer interpose)'
plant kernel/planted.c '#include "ipcm_private.h"' \
	'kernel/planted.c:@: kernel includes ipcm_private.h (lib/ipcm_private.h, layer lib)'
plant widgets/gadget.cpp '#include <vector>' \
	'widgets/gadget.cpp: in no layer (give its folder one in CONTRIBUTING.md and here)'

# The kernel module may include the driver's interface, whether or not the
# tree has a kernel folder yet.
mkdir -p "$tree/kernel"
printf '#include "ipcm_driver.h"\n' >"$tree/kernel/planted.c"
out=$(bash "$check" "$tree") || { echo "kernel including the driver's interface refused:"; echo "$out"; failed=1; }
rm -f "$tree/kernel/planted.c"

[ $failed = 0 ] && echo "every planted fault refused alone, the tree as it is passed"
exit $failed
