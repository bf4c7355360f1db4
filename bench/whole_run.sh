#!/usr/bin/env bash
# Times whole runs of xlat over a 1 GiB file against an in-place dd rewrite
# with the same 16384-byte blocks, alternating, page cache warm, and prints
# the median ratio; then the peak resident memory of xlat over 1 MiB and
# 1 GiB.
#
#   bench/whole_run.sh [BUILD_DIR] [RUNS]      (defaults: build/bench, 9)
set -euo pipefail

build=${1:-build/bench}
runs=${2:-9}
xlat=$build/xlat
measure=$build/bench/xlat_measure
for tool in "$xlat" "$measure"; do
    [ -x "$tool" ] || { echo "missing $tool: build the bench preset first" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/xlat-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
head -c $((1 << 30)) /dev/urandom > "$dir/big"
head -c $((1 << 20)) /dev/urandom > "$dir/small"
cat "$dir/big" > /dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$dir/dd" && : > "$dir/xlat" && : > "$dir/ratio"
for ((i = 0; i < runs; i++)); do
    d=$("$measure" dd if="$dir/big" of="$dir/big" bs=16384 conv=notrunc status=none | cut -d' ' -f1)
    x=$("$measure" "$xlat" "$dir/big" Bench42 | cut -d' ' -f1)
    echo "$d" >> "$dir/dd"
    echo "$x" >> "$dir/xlat"
    awk -v x="$x" -v d="$d" 'BEGIN { print x / d }' >> "$dir/ratio"
done

echo "1 GiB in place, $runs runs each, alternating (seconds, median):"
echo "  dd bs=16384 conv=notrunc  $(median < "$dir/dd")"
echo "  xlat                      $(median < "$dir/xlat")"
echo "  median ratio xlat / dd    $(median < "$dir/ratio")"

small_kib=$("$measure" "$xlat" "$dir/small" Bench42 | cut -d' ' -f2)
big_kib=$("$measure" "$xlat" "$dir/big" Bench42 | cut -d' ' -f2)
echo "peak resident memory of xlat:"
echo "  1 MiB file  $small_kib KiB"
echo "  1 GiB file  $big_kib KiB"
echo "  difference  $((big_kib - small_kib)) KiB"
