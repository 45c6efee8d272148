#!/usr/bin/env bash
# Builds the benchmarks and prints their table:
#   bench/run.sh BUILD_DIR
# A new BUILD_DIR is configured as a Release tree; an existing one keeps its settings (figures
# from a Debug or sanitizer tree say little). Environment: VELMORA_BENCH_ITERATIONS (round
# trips per side, 2000), VELMORA_BENCH_BLOCKS (in how many blocks, 10), VELMORA_BENCH_RUNS
# (start-ups of each program per platform, 30), VELMORA_BENCH_LOAD_SECONDS (each wrk run against
# the development server, 10; bench/devserver_load.sh installs wrk when missing).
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
    targets+=(bench_devserver velmora-devserver)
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
    run "$dir/bench/bench_devserver"
    run "$top/bench/devserver_load.sh" "$dir/devserver/velmora-devserver" \
        "${VELMORA_BENCH_LOAD_SECONDS:-10}"
fi

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dir/CMakeCache.txt")
sanitize=$(sed -n 's/^VELMORA_SANITIZE:BOOL=//p' "$dir/CMakeCache.txt")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
# Others' builds on the machine move the figures; the load (1-minute average) is shown with them.
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${cpu:-unknown CPU}, build ${build_type:-?}${sanitize:+, sanitizers $sanitize}, load $load_before to $(cut -d' ' -f1 /proc/loadavg)"
echo
awk -v cores="$(nproc)" '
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
    $1 ~ /^(load_|pbkdf2_|cost_|rss_)/ { server[$1] = $0; lines[++n] = $0 }
    END {
        if (!("load_register" in server))
            exit
        split(server["pbkdf2_single_core"], k, " ")
        split(server["load_code_idle"], idle, " ")

        print ""
        printf "| %-44s | %9s | %8s | %8s | %-22s |\n", "development server, wrk on loopback", "per s", "p50 ms", "p99 ms", "aim"
        print "|----------------------------------------------|-----------|----------|----------|------------------------|"
        srow("code requests, 32 connections", "load_code_full", "")
        srow("code requests, 2 connections, alone", "load_code_idle", "")
        srow("registrations, " 2 * cores " connections", "load_register", sprintf(">= %.0f per s", 0.8 * cores * k[2]))
        srow("code requests, 2 conn., registrations busy", "load_code_busy", sprintf("p99 <= %.3f ms", 2 * idle[4]))
        print ""
        printf "| %-44s | %9s | %8s | %8s | %-22s |\n", "code requests against connections", "per s", "p50 ms", "p99 ms", "not served"
        print "|----------------------------------------------|-----------|----------|----------|------------------------|"
        for (i = 1; i <= n; ++i) {
            split(lines[i], f, " ")
            if (f[1] == "load_conn")
                printf "| %-44s | %9s | %8s | %8s | %-22s |\n", f[2] " connections", f[3], f[4], f[5], f[7] (f[6] > 0 ? ", " f[6] " refused" : "")
        }
        printf "\nPBKDF2-HMAC-SHA256 (100,000 rounds) on one pinned core: %.1f keys per s (%.2f ms each)\n", k[2], k[3]
        print ""
        printf "| %-44s | %12s |\n", "server time per request, in process", "us"
        print "|----------------------------------------------|--------------|"
        for (i = 1; i <= n; ++i) {
            split(lines[i], f, " ")
            if (f[1] == "cost_code_held")
                printf "| %-44s | %12s |\n", "code request, " f[2] " codes held", f[3]
            if (f[1] == "cost_register_stored")
                printf "| %-44s | %12s |\n", "registration, key aside, " f[2] " accounts", f[3]
        }
        print ""
        printf "resident memory along code requests 36 ms apart (MiB, codes held):"
        for (i = 1; i <= n; ++i) {
            split(lines[i], f, " ")
            if (f[1] == "rss_after_requests")
                printf " %dk: %s (%d);", f[2] / 1000, f[3], f[4]
        }
        print ""
    }
    function srow(what, key, aim,   r) {
        split(server[key], r, " ")
        printf "| %-44s | %9s | %8s | %8s | %-22s |\n", what, r[2], r[3], r[4], aim (r[5] > 0 ? ", " r[5] " refused" : "")
    }
' "$results"
