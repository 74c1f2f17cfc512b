#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up of imgstrip linked statically (the release build) against the same
# program linked dynamically (IMGSTRIP_STATIC=OFF), timed with hyperfine -N
# in alternating rounds, so that a change of load on the machine falls on
# both alike. Two runs: the usage line (no arguments, status 1, no file
# opened), and the conversion of the bundled 772-byte sample.
#
#   bench/startup.sh [--rounds N] [--runs N]     (defaults: 10 rounds of 200 runs)
#
# Prints a Markdown table: per run and program the median over all rounds
# of each round's median, and the range of the round medians. Exits 77 when
# hyperfine is missing. docs/performance.md cites its results.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=10 runs=200
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        *) echo "usage: bench/startup.sh [--rounds N] [--runs N]" >&2; exit 2 ;;
    esac
done
command -v hyperfine >/dev/null || { echo "startup: hyperfine is missing" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in static dynamic; do
    option=ON
    [ $kind = static ] || option=OFF
    cmake --preset release -B "$work/$kind" -DIMGSTRIP_STATIC=$option >/dev/null
    cmake --build "$work/$kind" --target imgstrip >/dev/null
done
sample=$PWD/examples/sample.wbmp

# median: the middle of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for round in $(seq "$rounds"); do
    order=(static dynamic)
    [ $((round % 2)) = 1 ] || order=(dynamic static)
    hyperfine -N -i --warmup 20 --runs "$runs" --export-csv "$work/usage-$round.csv" \
        "$work/${order[0]}/imgstrip" "$work/${order[1]}/imgstrip" >/dev/null 2>&1
    hyperfine -N --warmup 20 --runs "$runs" --export-csv "$work/sample-$round.csv" \
        "$work/${order[0]}/imgstrip $sample $work/${order[0]}.scrn" \
        "$work/${order[1]}/imgstrip $sample $work/${order[1]}.scrn" >/dev/null 2>&1
done

# The CSV: command,mean,stddev,median,user,system,min,max (seconds).
echo "| Run | static | dynamic | static / dynamic |"
echo "|---|---:|---:|---:|"
for run in usage sample; do
    declare -A med=() range=()
    for kind in static dynamic; do
        grep -h "^$work/$kind/imgstrip" "$work"/$run-*.csv | cut -d, -f4 >"$work/medians"
        med[$kind]=$(median <"$work/medians")
        range[$kind]=$(sort -g "$work/medians" | sed -n '1p;$p' | awk '{ printf "%s%.3f", (NR > 1 ? "–" : ""), $1 * 1000 }')
    done
    label="usage line (no arguments)"
    [ $run = usage ] || label="772-byte sample converted"
    awk -v l="$label" -v s="${med[static]}" -v d="${med[dynamic]}" -v rs="${range[static]}" -v rd="${range[dynamic]}" \
        'BEGIN { printf "| %s | %.3f ms (%s) | %.3f ms (%s) | %.2f |\n", l, s * 1000, rs, d * 1000, rd, s / d }'
done
echo
echo "$rounds rounds of $runs runs each, hyperfine -N; in brackets the range of the round medians."
