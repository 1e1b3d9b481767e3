#!/bin/bash
# Checks every include line of the project's sources against its layering
# (CONTRIBUTING.md, "Layers"): each folder is a layer, and a source may
# include only headers of the layers below its own. An include is resolved
# as the compiler would find it in this tree (the including file's folder,
# then the project's include folders); one that names no file of the tree is
# a system or generated header and is not checked. Every source of the tree
# (but for build trees: build* at the top, as .gitignore has them, and any
# folder holding a CMakeCache.txt; and hidden folders)
# lies in a layer: a source in a folder the table below does not name is
# refused too, so that a new folder cannot escape the check.
#
#   check_layers.sh SOURCE_DIR
#
# Prints every wrong-way include as "FILE:LINE: LAYER includes HEADER
# (FOUND, layer LAYER)" and every source outside the layers as "FILE: in
# no layer"; exits 0 when there is none, 1 otherwise, 2 on a usage error.
set -u
root=${1:-}
[ -n "$root" ] && [ -d "$root" ] || {
	echo "usage: check_layers.sh SOURCE_DIR" >&2
	exit 2
}
cd "$root" || exit 2

# The layer of a path of the tree, in $layer; empty for none.
layer_of() {
	case $1 in
	common/*) layer=common ;;
	lib/include/*) layer=api ;;
	lib/driver/*) layer=driver ;;
	lib/*) layer=lib ;;
	capture/*) layer=capture ;;
	cli/*) layer=cli ;;
	kernel/*) layer=kernel ;;
	sim/include/*) layer=sim-api ;;
	sim/engine/*) layer=engine ;;
	sim/interpose/*) layer=interpose ;;
	sim/simulator/*) layer=simulator ;;
	sim/runner/*) layer=runner ;;
	exercise/*) layer=exercise ;;
	app/*) layer=app ;;
	examples/*) layer=examples ;;
	python/*) layer=python ;;
	bench/*) layer=bench ;;
	tests/install/consumers/*) layer=consumer ;;
	tests/*) layer=tests ;;
	*) layer= ;;
	esac
}

# What each layer may include, its own layer first.
declare -A may=(
	[common]="common"
	[api]="api"
	[driver]="driver"
	[capture]="capture common"
	[cli]="cli api driver common"
	[kernel]="kernel driver"
	[lib]="lib api driver capture common"
	[sim-api]="sim-api"
	[engine]="engine sim-api driver capture common"
	[interpose]="interpose engine sim-api driver kernel common"
	[simulator]="simulator interpose engine sim-api capture common"
	[runner]="runner interpose sim-api capture api cli common"
	[exercise]="exercise api capture sim-api cli common"
	[app]="app api capture cli common"
	[examples]="examples api"
	[python]="python api common"
	[bench]="bench api sim-api driver common"
	[consumer]="consumer api sim-api exercise"
	[tests]="tests api driver sim-api capture exercise bench interpose runner cli common"
)
# White-box tests, which also include the library's private headers (their
# CMake target names ipcm_internal).
white_box=" tests/lib/port/pool_test.cpp "

# Where an include is looked for after the including file's own folder.
search="common lib/include lib/driver kernel sim/include cli/include sim exercise tests/support bench . lib"

# FILE NAME: the path in the tree of the header NAME included by FILE (a
# generated header by its template, NAME.in), in $found; empty for none.
resolve() {
	local d
	found=
	for d in "${1%/*}" $search; do
		for f in "$d/$2" "$d/$2.in"; do
			if [ -f "$f" ]; then
				found=${f#./}
				return
			fi
		done
	done
}

status=0
while IFS= read -r file; do
	layer_of "$file"
	from=$layer
	if [ -z "$from" ]; then
		echo "$file: in no layer (give its folder one in CONTRIBUTING.md and here)"
		status=1
		continue
	fi
	while IFS=: read -r line name; do
		resolve "$file" "$name"
		to_file=$found
		[ -n "$to_file" ] || continue
		layer_of "$to_file"
		to=$layer
		case " ${may[$from]} " in *" $to "*) continue ;; esac
		if [ "$to" = lib ] && [ "${white_box/ $file /}" != "$white_box" ]; then
			continue
		fi
		echo "$file:$line: $from includes $name ($to_file, layer $to)"
		status=1
	done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$file" |
		sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1:\2/')
done < <(find . -mindepth 1 -type d \( -name '.*' -o -path './build*' -o \
	-exec test -e '{}/CMakeCache.txt' ';' \) -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \
	-o -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.inc' \) -print |
	sed 's|^\./||' | sort)

[ $status = 0 ] && echo "every include runs down the layers"
exit $status
