#!/usr/bin/env bash
# Builds the benchmarks and prints their table:
#   bench/run.sh BUILD_DIR
# A new BUILD_DIR is configured as a Release tree; an existing one keeps its settings (figures
# from a Debug or sanitizer tree say little). Environment: VELMORA_BENCH_ITERATIONS (round
# trips per side, 2000), VELMORA_BENCH_BLOCKS (in how many blocks, 10), VELMORA_BENCH_RUNS
# (start-ups of each program per platform, 30), VELMORA_BENCH_REGISTRATIONS (200).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
        -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF >/dev/null
else
    cmake "$dir" -DVELMORA_BUILD_BENCH=ON >/dev/null
fi
targets=(bench_roundtrip bench_startup)
if ninja -C "$dir" -t query bench_devserver >/dev/null 2>&1; then
    targets+=(bench_devserver)
fi
cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}" >/dev/null

results=$(mktemp)
log=$(mktemp)
trap 'rm -f "$results" "$log"' EXIT
# A benchmark's chatter goes to a log, shown only when it fails.
run() {
    "$@" >>"$results" 2>"$log" || { echo "$1 failed:" >&2; tail -n 20 "$log" >&2; exit 1; }
}
load_before=$(cut -d' ' -f1 /proc/loadavg)
run "$dir/bench/bench_roundtrip" "${VELMORA_BENCH_ITERATIONS:-2000}" "${VELMORA_BENCH_BLOCKS:-10}"
run "$dir/bench/bench_startup" "${VELMORA_BENCH_RUNS:-30}"
if [[ " ${targets[*]} " == *" bench_devserver "* ]]; then
    run "$dir/bench/bench_devserver" "${VELMORA_BENCH_REGISTRATIONS:-200}"
fi

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dir/CMakeCache.txt")
sanitize=$(sed -n 's/^VELMORA_SANITIZE:BOOL=//p' "$dir/CMakeCache.txt")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
# Others' builds on the machine move the figures; the load (1-minute average) is shown with them.
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${cpu:-unknown CPU}, build ${build_type:-?}${sanitize:+, sanitizers $sanitize}, load $load_before to $(cut -d' ' -f1 /proc/loadavg)"
echo
awk '
    function row(what, a, b, ratio, aim) {
        printf "| %-53s | %8s | %9s | %-26s | %6s |\n", what, a, b, ratio, aim
    }
    BEGIN {
        row("side by side (medians)", "velmora", "yardstick", "ratio (median)", "aim")
        print "|-------------------------------------------------------|----------|-----------|----------------------------|--------|"
    }
    $1 == "roundtrip_us" {
        row("get-code round trip, us (vs raw QNAM)", $2, $3, sprintf("%s (blocks %s-%s)", $4, $5, $6), "< 1.10")
    }
    $1 == "startup_ms" {
        row("start to first paint, ms, " $2 " (vs bare window)", $3, $4, $6, "< 1.25")
        row("start to first paint, ms, " $2 " (vs same screen)", $3, $5, $7, "")
    }
    $1 == "peak_rss_mib" {
        row("peak resident memory, MiB, " $2 " (vs bare window)", $3, $4, $6, "< 1.15")
        row("peak resident memory, MiB, " $2 " (vs same screen)", $3, $5, $7, "")
    }
    $1 ~ /^devserver_/ { server[$1] = $0 }
    END {
        if (!("devserver_register" in server))
            exit
        print ""
        printf "| %-30s | %9s | %8s | %8s | %8s |\n", "development server, loopback", "per s", "p50 ms", "p90 ms", "p99 ms"
        print "|--------------------------------|-----------|----------|----------|----------|"
        split(server["devserver_register"], r, " ")
        printf "| %-30s | %9s | %8s | %8s | %8s |\n", "registrations, 6 open", r[2], r[3], r[4], r[5]
        split(server["devserver_code"], c, " ")
        printf "| %-30s | %9s | %8s | %8s | %8s |\n", "code requests, 6 open", c[2], c[3], c[4], c[5]
    }
' "$results"
