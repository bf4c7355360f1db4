#!/usr/bin/env bash
# Times whole runs of xlat against an in-place dd rewrite with the same
# 16384-byte blocks, alternating, page cache warm: wall time and CPU time
# (user + system) of each, and the median ratios. Two cases: one 1 GiB file,
# and many files of 1 KiB (dd once per file, as a user would rewrite them).
# dd runs twice per case: with conv=fdatasync (each file flushed before it
# closes) and without. Then the peak resident memory of xlat over 1 MiB and
# 1 GiB.
#
#   bench/whole_run.sh [BUILD_DIR] [RUNS]      (defaults: build/bench, 9)
#
# FILES sets the number of small files (default 100000), SMALL_RUNS the runs
# over them (default 3). Flushing each of many files can take tens of
# milliseconds on a virtual disk: SYNC_FILES (default FILES) sets how many
# files the flushing dd and xlat compare over.
set -euo pipefail

build=${1:-build/bench}
runs=${2:-9}
files=${FILES:-100000}
small_runs=${SMALL_RUNS:-3}
sync_files=${SYNC_FILES:-$files}
xlat=$build/xlat
measure=$build/bench/xlat_measure
for tool in "$xlat" "$measure"; do
    [ -x "$tool" ] || { echo "missing $tool: build the bench preset first" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/xlat-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
head -c $((1 << 30)) /dev/urandom > "$dir/big"
head -c $((1 << 20)) /dev/urandom > "$dir/small"
mkdir "$dir/many" "$dir/some"
head -c $((files * 1024)) /dev/urandom | split -a 6 -d -b 1024 - "$dir/many/f"
if [ "$sync_files" != "$files" ]; then
    head -c $((sync_files * 1024)) /dev/urandom | split -a 6 -d -b 1024 - "$dir/some/f"
fi
cat "$dir/big" > /dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# dd over every file of a folder, one process each.
dd_each() {
    local conv=$1 folder=$2 f
    for f in "$folder"/*; do
        dd if="$f" of="$f" bs=16384 conv="$conv" status=none
    done
}
export -f dd_each

# compare LABEL RUNS XLAT_SPEC DD_COMMAND...: appends "wall cpu" pairs per run.
compare() {
    local label=$1 n=$2 spec=$3
    shift 3
    : > "$dir/t.dd" && : > "$dir/t.xlat"
    for ((i = 0; i < n; i++)); do
        "$measure" "$@" | cut -d' ' -f1,2 >> "$dir/t.dd"
        "$measure" "$xlat" "$spec" Bench42 | cut -d' ' -f1,2 >> "$dir/t.xlat"
    done
    local dw dc xw xc
    dw=$(cut -d' ' -f1 "$dir/t.dd" | median)
    dc=$(cut -d' ' -f2 "$dir/t.dd" | median)
    xw=$(cut -d' ' -f1 "$dir/t.xlat" | median)
    xc=$(cut -d' ' -f2 "$dir/t.xlat" | median)
    printf '  %-34s wall %8.3f s  cpu %8.3f s\n' "$label" "$dw" "$dc"
    printf '  %-34s wall %8.3f s  cpu %8.3f s\n' "xlat" "$xw" "$xc"
    awk -v xw="$xw" -v dw="$dw" -v xc="$xc" -v dc="$dc" \
        'BEGIN { printf "  %-34s wall %8.3f    cpu %8.3f\n", "ratio xlat / dd (medians)", xw / dw, xc / dc }'
}

echo "1 GiB in place, $runs runs each, alternating (medians):"
compare "dd bs=16384 conv=notrunc,fdatasync" "$runs" "$dir/big" \
    dd if="$dir/big" of="$dir/big" bs=16384 conv=notrunc,fdatasync status=none
compare "dd bs=16384 conv=notrunc" "$runs" "$dir/big" \
    dd if="$dir/big" of="$dir/big" bs=16384 conv=notrunc status=none

echo "$files files of 1 KiB in place, $small_runs runs each, alternating (medians):"
if [ "$sync_files" = "$files" ]; then
    compare "dd conv=notrunc,fdatasync, each" "$small_runs" "$dir/many/*" bash -c "dd_each notrunc,fdatasync $dir/many"
else
    echo "  (with the flushing dd over $sync_files files of 1 KiB)"
    compare "dd conv=notrunc,fdatasync, each" "$small_runs" "$dir/some/*" bash -c "dd_each notrunc,fdatasync $dir/some"
fi
compare "dd conv=notrunc, each" "$small_runs" "$dir/many/*" bash -c "dd_each notrunc $dir/many"

small_kib=$("$measure" "$xlat" "$dir/small" Bench42 | cut -d' ' -f3)
big_kib=$("$measure" "$xlat" "$dir/big" Bench42 | cut -d' ' -f3)
echo "peak resident memory of xlat:"
echo "  1 MiB file  $small_kib KiB"
echo "  1 GiB file  $big_kib KiB"
echo "  difference  $((big_kib - small_kib)) KiB"
