#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the engine and the program optimised, generates a configuration of SIZE_MB (default 10)
# megabytes, times parse + decode of the whole tree with the driver, then times the program
# itself (`tolvar validate`, which decodes block by block) with /usr/bin/time -v. With
# CALLGRIND=1 it also counts the program's instructions under callgrind, a figure that does not
# depend on how busy the machine is.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
size=${1:-10}
build=${BUILD_DIR:-$root/build-hcl-eval-bench}
source=${SOURCE_DIR:-$root}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" tolvar_hcl tolvar_base tolvar >/dev/null
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$here/driver.cpp" \
  "$build/src/hcl/libtolvar_hcl.a" "$build/src/base/libtolvar_base.a" \
  -lutf8proc -lgmp -lfmt -o "$work/driver"
/usr/bin/python3 "$here/generate.py" "$size" "$work/config.hcl"
ls -l "$work/config.hcl" | awk '{print "bytes:", $5}'
"$work/driver" "$work/config.hcl" 5
/usr/bin/time -v "$work/driver" "$work/config.hcl" 1 >/dev/null 2>"$work/time.txt"
grep -E 'Maximum resident set size' "$work/time.txt"
echo "tolvar validate:"
/usr/bin/time -v "$build/tolvar" validate "$work/config.hcl" >/dev/null 2>"$work/time.txt"
grep -E 'User time|System time|Elapsed|Maximum resident set size' "$work/time.txt"
if [ "${CALLGRIND:-0}" = 1 ]; then
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
    "$build/tolvar" validate "$work/config.hcl" >/dev/null 2>"$work/callgrind.txt"
  grep -E 'Collected' "$work/callgrind.txt" | awk -v mb="$size" \
    '{gsub(",", "", $4); printf "instructions: %s (%.0f M per MB)\n", $4, $4 / mb / 1e6}'
fi
