#!/bin/bash
# Checks every include line of the project's sources against its layering
# (CONTRIBUTING.md, "Layers"): each folder is a layer, and a source may
# include only headers of the layers below its own. An include is resolved
# as the compiler would find it in this tree (the including file's folder,
# then the project's include folders); one that names no file of the tree is
# a system or generated header and is not checked.
#
#   check_layers.sh SOURCE_DIR
#
# Prints every wrong-way include as "FILE:LINE: LAYER includes HEADER
# (LAYER)"; exits 0 when there is none, 1 otherwise, 2 on a usage error.
set -u
root=${1:-}
[ -n "$root" ] && [ -d "$root" ] || {
	echo "usage: check_layers.sh SOURCE_DIR" >&2
	exit 2
}
cd "$root" || exit 2

# The layer of a path of the tree, in $layer.
layer_of() {
	case $1 in
	common/*) layer=common ;;
	lib/include/*) layer=api ;;
	lib/driver/*) layer=driver ;;
	lib/*) layer=lib ;;
	capture/*) layer=capture ;;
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
	*) layer=other ;;
	esac
}

# What each layer may include, its own layer first.
declare -A may=(
	[common]="common"
	[api]="api"
	[driver]="driver"
	[capture]="capture common"
	[lib]="lib api driver capture common"
	[sim-api]="sim-api"
	[engine]="engine sim-api driver capture common"
	[interpose]="interpose engine sim-api driver common"
	[simulator]="simulator interpose engine sim-api common"
	[runner]="runner interpose sim-api capture api common"
	[exercise]="exercise api capture sim-api common"
	[app]="app api capture common"
	[examples]="examples api"
	[python]="python api"
	[bench]="bench api sim-api driver common"
	[consumer]="consumer api sim-api exercise"
	[tests]="tests api driver sim-api capture exercise bench interpose runner common"
)
# White-box tests, which also include the library's private headers (their
# CMake target names ipcm_internal).
white_box=" tests/lib/port/pool_test.cpp "

# Where an include is looked for after the including file's own folder.
search="common lib/include lib/driver sim/include sim exercise tests/support bench . lib"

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
	[ "$from" = other ] && continue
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
done < <(find $(for d in common lib capture sim exercise app examples python bench tests; do
	[ -d "$d" ] && echo "$d"
done) -type f \
	\( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) | sort)

[ $status = 0 ] && echo "every include runs down the layers"
exit $status
