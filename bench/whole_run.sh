#!/usr/bin/env bash
# Whole runs of xlat beside the peers a flushing in-place rewrite is measured
# against, alternating, page cache warm: wall and CPU time (user + system) of
# each, medians, spread (lowest and highest) and the ratios of the medians.
#
#   1 GiB, flushed: dd bs=16384 conv=notrunc,fdatasync, and the floor of such
#                   a rewrite, dd bs=1M conv=notrunc,fdatasync;
#   many files:     the bare loop of bench/floor.cpp (open, read, pwrite,
#                   fdatasync, close), over files of 1 KiB and of 64 KiB,
#                   and ccrypt -r where it is installed (what people pick
#                   instead; it flushes nothing), encrypting and decrypting
#                   the folder in turn;
#   then the peak resident memory of xlat over 1 MiB and 1 GiB.
#
#   bench/whole_run.sh [BUILD_DIR] [RUNS]      (defaults: build/bench, 7)
#
# SMALL_FILES (default 100000) files of 1 KiB and MEDIUM_FILES (default
# 10000) of 64 KiB, SMALL_RUNS runs over each (default 3). XLAT_B names a
# second xlat to run beside the first (a build with a speed-up switched off,
# say); CASES picks cases by name (default "big small medium memory").
set -euo pipefail

build=${1:-build/bench}
runs=${2:-7}
small_files=${SMALL_FILES:-100000}
medium_files=${MEDIUM_FILES:-10000}
small_runs=${SMALL_RUNS:-3}
cases=${CASES:-big small medium memory}
xlat=$build/xlat
xlat_b=${XLAT_B:-}
measure=$build/bench/xlat_measure
floor=$build/bench/xlat_floor
for tool in "$xlat" "$measure" "$floor" ${xlat_b:+"$xlat_b"}; do
    [ -x "$tool" ] || { echo "missing $tool: build the bench preset first" >&2; exit 1; }
done
wants() { [[ " $cases " == *" $1 "* ]]; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/xlat-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT

stats() {  # median, lowest and highest of a column of numbers
    sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                        printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

# race RUNS NAME "COMMAND" NAME "COMMAND" ...: each command once a round, the
# rounds one after another; the first is xlat, the others are set beside it.
race() {
    local n=$1 i k
    shift
    local -a names=() commands=()
    while [ $# -gt 0 ]; do names+=("$1"); commands+=("$2"); shift 2; done
    for k in "${!names[@]}"; do : > "$dir/t.$k"; done
    for ((i = 0; i < n; i++)); do
        for k in "${!names[@]}"; do
            eval "$measure ${commands[$k]}" | cut -d' ' -f1,2 >> "$dir/t.$k"
        done
    done
    local xw xc
    for k in "${!names[@]}"; do
        read -r w wl wh < <(cut -d' ' -f1 "$dir/t.$k" | stats)
        read -r c cl ch < <(cut -d' ' -f2 "$dir/t.$k" | stats)
        if [ "$k" = 0 ]; then xw=$w xc=$c; fi
        printf '  %-40s wall %7.3f s (%.3f-%.3f)  cpu %7.3f s (%.3f-%.3f)' "${names[$k]}" "$w" "$wl" "$wh" "$c" "$cl" "$ch"
        if [ "$k" != 0 ]; then
            awk -v xw="$xw" -v w="$w" -v xc="$xc" -v c="$c" \
                'BEGIN { printf "   xlat / this: wall %.2f cpu %.2f", xw / w, xc / c }'
        fi
        echo
    done
}

# files FOLDER COUNT SIZE: COUNT files of SIZE bytes.
files() {
    mkdir "$1"
    head -c $(($2 * $3)) /dev/urandom | split -a 6 -d -b "$3" - "$1/f"
}

# ccrypt's round over a folder: it renames each file NAME.cpt, so it
# encrypts a folder in the clear and decrypts one it left encrypted.
ccrypt_round() {
    if compgen -G "$1/*.cpt" > /dev/null; then
        echo "ccrypt -d -f -r -K Bench42 $1"
    else
        echo "ccrypt -e -f -r -K Bench42 $1"
    fi
}

with_peers() {  # race with the second xlat added as the last contestant
    local n=$1 spec=$2
    shift 2
    local -a extra=()
    [ -n "$xlat_b" ] && extra=("xlat (${xlat_b})" "$xlat_b '$spec' Bench42")
    race "$n" "xlat" "$xlat '$spec' Bench42" "$@" "${extra[@]}"
}

if wants big; then
    head -c $((1 << 30)) /dev/urandom > "$dir/big"
    cat "$dir/big" > /dev/null
    echo "1 GiB in place, flushed, $runs rounds (medians, lowest-highest):"
    with_peers "$runs" "$dir/big" \
        "dd bs=16384 conv=notrunc,fdatasync" "dd if=$dir/big of=$dir/big bs=16384 conv=notrunc,fdatasync status=none" \
        "dd bs=1M conv=notrunc,fdatasync" "dd if=$dir/big of=$dir/big bs=1M conv=notrunc,fdatasync status=none"
    rm -f "$dir/big"
fi
if wants small; then
    files "$dir/small" "$small_files" 1024
    echo "$small_files files of 1 KiB in place, $small_runs rounds:"
    peers=("bare loop (bench/floor.cpp)" "$floor $dir/small")
    if command -v ccrypt > /dev/null; then
        cp -r "$dir/small" "$dir/small-ccrypt"
        peers+=("ccrypt -r (no flush)" "\$(ccrypt_round $dir/small-ccrypt)")
    fi
    with_peers "$small_runs" "$dir/small/*" "${peers[@]}"
    rm -rf "$dir/small" "$dir/small-ccrypt"
fi
if wants medium; then
    files "$dir/medium" "$medium_files" 65536
    echo "$medium_files files of 64 KiB in place, $small_runs rounds:"
    with_peers "$small_runs" "$dir/medium/*" "bare loop (bench/floor.cpp)" "$floor $dir/medium"
    rm -rf "$dir/medium"
fi
if wants memory; then
    head -c $((1 << 20)) /dev/urandom > "$dir/one"
    head -c $((1 << 30)) /dev/urandom > "$dir/big"
    small_kib=$("$measure" "$xlat" "$dir/one" Bench42 | cut -d' ' -f3)
    big_kib=$("$measure" "$xlat" "$dir/big" Bench42 | cut -d' ' -f3)
    echo "peak resident memory of xlat:"
    echo "  1 MiB file  $small_kib KiB"
    echo "  1 GiB file  $big_kib KiB"
    echo "  difference  $((big_kib - small_kib)) KiB"
fi
