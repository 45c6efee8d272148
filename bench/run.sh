#!/usr/bin/env bash
# Builds the benchmarks and prints their table:
#   bench/run.sh BUILD_DIR
# A new BUILD_DIR is configured as a Release tree; an existing one keeps its settings (figures
# from a Debug or sanitizer tree say little). Environment: VELMORA_BENCH_ITERATIONS (round
# trips per side, 2000), VELMORA_BENCH_BLOCKS (in how many blocks, 10), VELMORA_BENCH_RUNS
# (start-ups of each program per platform, 30), VELMORA_BENCH_LOAD_SECONDS (each wrk run against
# the development server, 10; bench/devserver_load.sh installs wrk when missing). bench_tls takes
# the round trips and blocks of the first two, and the runs of the third, for each protocol.
# Where the Windows tree of scripts/windows.sh is configured (VELMORA_WINDOWS_BUILD_DIR, default
# build-windows/), bench_tls runs its client under Wine as well: built with that tree's kit in
# BUILD_DIR/windows/ and installed there with the client's DLLs and plugins, beside the window
# probe that trusts the run's CA.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
# shellcheck source=../scripts/jobs.sh
source "$top/scripts/jobs.sh"
# shellcheck source=../scripts/configure.sh
source "$top/scripts/configure.sh"
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON \
        -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF >/dev/null
else
    cmake "$dir" -DVELMORA_BUILD_BENCH=ON >/dev/null
fi
targets=(bench_roundtrip bench_startup bench_tls)
if ninja -C "$dir" -t query bench_devserver >/dev/null 2>&1; then
    targets+=(bench_devserver velmora-devserver)
fi
cmake --build "$dir" --parallel "$jobs" --target "${targets[@]}" >/dev/null

# The Windows client of bench_tls, with the kit and the Wine loader of the Windows tree.
windows_dir=${VELMORA_WINDOWS_BUILD_DIR:-$top/build-windows}
wine_client=
if [ -f "$windows_dir/CMakeCache.txt" ] &&
    grep -q '^CMAKE_CROSSCOMPILING_EMULATOR:' "$windows_dir/CMakeCache.txt"; then
    qt_dir=$(sed -n 's/^Qt6_DIR:PATH=//p' "$windows_dir/CMakeCache.txt")
    wine=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$windows_dir/CMakeCache.txt")
    bench_windows=$dir/windows
    fresh_unless_kit "$bench_windows" "$qt_dir"
    cmake "${fresh[@]}" -S "$top" -B "$bench_windows" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$qt_dir/qt.toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_DEVSERVER=OFF \
        -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_WINPROBE=ON >/dev/null
    cmake --build "$bench_windows" --parallel "$jobs" --target velmora bench_tls_client \
        velmora-winprobe >/dev/null
    rm -rf "$bench_windows/deploy"
    cmake --install "$bench_windows" --prefix "$bench_windows/deploy" --strip >/dev/null
    wine_client=$bench_windows/deploy/bench_tls_client.exe
    # Trusts the run's CA in its prefix.
    wine_probe=$bench_windows/velmora-winprobe.exe
fi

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
tls_sizes=("${VELMORA_BENCH_ITERATIONS:-2000}" "${VELMORA_BENCH_BLOCKS:-10}" "${VELMORA_BENCH_RUNS:-30}")
# Exit code 77: no mount namespace to trust the run's CA in; the reason is shown, the rest runs.
"$dir/bench/bench_tls" "${tls_sizes[@]}" >>"$results" 2>"$log" || {
    [ $? -eq 77 ] || { echo "bench_tls failed:" >&2; tail -n 20 "$log" >&2; exit 1; }
    tail -n 1 "$log" >&2
}
if [ -n "$wine_client" ]; then
    run "$dir/bench/bench_tls" "${tls_sizes[@]}" "$wine" "$wine_client" "$wine_probe"
fi
if [[ " ${targets[*]} " == *" bench_devserver "* ]]; then
    run "$dir/bench/bench_devserver"
    run "$top/bench/devserver_load.sh" "$dir/devserver/velmora-devserver" \
        "$dir/bench/bench_devserver" "${VELMORA_BENCH_LOAD_SECONDS:-10}"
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
    $1 ~ /^(load_|yardstick_|pbkdf2_|cost_|rss_)/ { server[$1] = $0; lines[++n] = $0 }
    END {
        if (!("load_code_full" in server))
            exit
        split(server["pbkdf2_single_core"], k, " ")

        print ""
        printf "| %-50s | %8s | %8s | %8s | %-24s | %-7s |\n", "development server, wrk on loopback", "per s", "p50 ms", "p99 ms", "against", "aim"
        print "|----------------------------------------------------|----------|----------|----------|--------------------------|---------|"
        srow("code requests, 32 connections", "load_code_full", "", "")
        for (p = 1; p <= 2; ++p) {
            phase = p == 1 ? "quiet" : "loaded"
            split(server["load_code_idle_" phase], idle, " ")
            srow(phase ": code requests, 2 connections, alone", "load_code_idle_" phase, "", "")
            for (c = 1; c <= 3; ++c) {
                conns = c == 1 ? 1 : (c == 2 ? cores : 2 * cores)
                split(server["yardstick_" phase "_" conns], y, " ")
                split(server["load_register_" phase "_" conns], r, " ")
                srow(phase ": registrations, " conns " connection" (conns > 1 ? "s" : ""), "load_register_" phase "_" conns, sprintf("%.2f of %s keys/s", r[2] / y[2], y[2]), conns > 1 ? ">= 0.80" : "")
            }
            split(server["load_code_busy_" phase], busy, " ")
            srow(phase ": code requests, 2 conn., registrations busy", "load_code_busy_" phase, sprintf("p99 %.2f x alone", busy[4] / idle[4]), "<= 2")
            srow(phase ": the registrations beside them", "load_register_busy_" phase, "", "")
        }
        print ""
        printf "| %-44s | %9s | %8s | %8s | %-22s |\n", "code requests against connections", "per s", "p50 ms", "p99 ms", "not served"
        print "|----------------------------------------------|-----------|----------|----------|------------------------|"
        for (i = 1; i <= n; ++i) {
            split(lines[i], f, " ")
            if (f[1] == "load_conn")
                printf "| %-44s | %9s | %8s | %8s | %-22s |\n", f[2] " connections", f[3], f[4], f[5], f[7] (f[6] > 0 ? ", " f[6] " refused" : "")
        }
        printf "\nyardstick: PBKDF2-HMAC-SHA256 keys per s on a pool made as the server makes its own (%s threads, at its priority), for as long, right before each registration run; loaded: a busy loop on every core as well\n", y[3]
        printf "PBKDF2-HMAC-SHA256 (100,000 rounds) on one pinned core: %.1f keys per s (%.2f ms each)\n", k[2], k[3]
        print ""
        printf "| %-44s | %12s | %10s | %12s |\n", "per request, in process", "loop us", "commit ms", "grouped us"
        print "|----------------------------------------------|--------------|------------|--------------|"
        for (i = 1; i <= n; ++i) {
            split(lines[i], f, " ")
            if (f[1] == "cost_code_held")
                printf "| %-44s | %12s | %10s | %12s |\n", "code request, " f[2] " codes held", f[3], "", ""
            if (f[1] == "cost_register_stored")
                printf "| %-44s | %12s | %10s | %12s |\n", "registration, key aside, " f[2] " accounts", f[3], f[4], f[5] " (of " f[6] ")"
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
    function srow(what, key, against, aim,   r) {
        split(server[key], r, " ")
        printf "| %-50s | %8s | %8s | %8s | %-24s | %-7s |\n", what, r[2], r[3], r[4], against (r[5] > 0 ? ", " r[5] " refused" : ""), aim
    }
' "$results"

# bench_tls: HTTPS against HTTP, through the client's manager, per platform.
awk '
    function cell(median, low, high) { return sprintf("%s (%s-%s)", median, low, high) }
    function row(what, http, https, ratio) {
        printf "| %-58s | %-26s | %-26s | %-20s |\n", what, http, https, ratio
    }
    $1 == "tls_reused_us" || $1 == "tls_first_ms" { lines[++n] = $0 }
    END {
        if (n == 0)
            exit
        print ""
        row("get-code round trip, HTTPS against HTTP", "HTTP", "HTTPS", "HTTPS / HTTP")
        print "|------------------------------------------------------------|----------------------------|----------------------------|----------------------|"
        for (i = 1; i <= n; ++i) {
            split(lines[i], f, " ")
            if (f[1] == "tls_reused_us") {
                row(f[2] ": one reused connection, us (blocks)", cell(f[3], f[8], f[9]), cell(f[4], f[10], f[11]), cell(f[5], f[6], f[7]))
                row(f[2] ": connections opened, for requests", f[12] " for " f[13], f[14] " for " f[15], "")
            }
            if (f[1] == "tls_first_ms" && f[3] == "http")
                split(lines[i], http, " ")
            if (f[1] == "tls_first_ms" && f[3] == "https") {
                row(f[2] ": first request, post to reply, ms", cell(http[4], http[5], http[6]), cell(f[4], f[5], f[6]), sprintf("%.2f", f[4] / http[4]))
                row(f[2] ": first request, process start to reply, ms", cell(http[7], http[8], http[9]), cell(f[7], f[8], f[9]), sprintf("%.2f", f[7] / http[7]))
                row(f[2] ": first request, GUI thread longest stall, ms", cell(http[10], http[11], http[12]), cell(f[10], f[11], f[12]), "")
                row(f[2] ": first requests whose stall passed 100 ms", http[16] " of " http[17], f[16] " of " f[17], "")
                row(f[2] ": the manager made before it, ms", cell(http[13], http[14], http[15]), cell(f[13], f[14], f[15]), "")
            }
        }
    }
' "$results"
