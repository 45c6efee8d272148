#!/usr/bin/env bash
# The development server under a standard load generator (wrk), on loopback:
#   bench/devserver_load.sh VELMORA_DEVSERVER BENCH_DEVSERVER [SECONDS]
# Two phases, first on the machine as it is ("quiet"), then with a busy loop on every core
# beside it ("loaded"). In each: code requests on two connections alone; registrations on 1,
# cores and 2 x cores connections, each right after the yardstick, PBKDF2 keys per second on a
# pool made as the server's (bench_devserver yardstick), for as long; then the two-connection
# code requests again while registrations on 2 x cores connections keep every hashing thread
# busy. The quiet phase starts with code requests on 32 connections. Prints lines
#   load_NAME per_s p50_ms p99_ms refused
#   yardstick_PHASE_CONNECTIONS keys_per_s threads
# Then "load_conn N per_s p50_ms p99_ms refused unserved" lines: code requests on N connections,
# 16 to 2048, each against a server of its own, with the connections the server had not sent a
# byte to two-thirds into the run (wrk counts no connection that was never accepted). Needs wrk
# and ss; installs them with apt-get when missing.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 VELMORA_DEVSERVER BENCH_DEVSERVER [SECONDS]" >&2
    exit 2
fi
server_exe=$1
bench_exe=$2
seconds=${3:-10}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/devserver_post.lua
cores=$(nproc)

bash "$here/../scripts/install-packages.sh" wrk iproute2
# 2048 connections and the server's own files.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d ${VELMORA_LOAD_TMP:+-p "$VELMORA_LOAD_TMP"})
server_pid=
burners=()
stop_burners() {
    local pid
    for pid in "${burners[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    burners=()
}
cleanup() {
    local status=$?
    stop_burners
    stop_server
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}
# A server on a new account file in $1; sets port and url.
start_server() {
    mkdir -p "$1"
    # The code runs ask for far more new addresses than the default cap of codes held.
    "$server_exe" --port 0 --db "$1/accounts.sqlite" --max-codes 10000000 \
        >"$1/console" 2>"$1/errors" &
    server_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's|^velmora-devserver listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$1/console")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the server did not start:" >&2; cat "$1/errors" >&2; exit 1; }
    url=http://127.0.0.1:$port
}
start_server "$work"

# wrk's figures as "per_s p50_ms p99_ms refused".
figures() {
    awk '
        function ms(t) {
            if (t ~ /us$/) return substr(t, 1, length(t) - 2) / 1000
            if (t ~ /ms$/) return substr(t, 1, length(t) - 2) + 0
            if (t ~ /s$/) return substr(t, 1, length(t) - 1) * 1000
            return t
        }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Requests/sec:" { rate = $2 }
        $1 == "refused" { refused = $2 }
        END { printf "%.1f %.3f %.3f %d\n", rate, p50, p99, refused }
    ' "$1"
}
load() { # connections seconds out -- script arguments
    local connections=$1 duration=$2 out=$3 threads=4
    [ "$connections" -ge 4 ] || threads=$connections
    shift 4
    VELMORA_WRK_THREADS=$threads wrk -t"$threads" -c"$connections" -d"${duration}s" --latency \
        -s "$script" "$url" -- "$@" >"$out"
}

# Codes for the registrations that follow, fresh (a code lives 5 minutes): each run takes the
# next unused ones.
minted=0
mint() { # prefix
    load 32 3 "$work/mint_$1" -- code "$1"
    sed -n "s/^verification code for \($1-[^:]*\): \([0-9]*\)\$/\1 \2/p" "$work/console" \
        >>"$work/codes"
}
take() { # count out
    sed -n "$((minted + 1)),$((minted + $1))p" "$work/codes" >"$2"
    minted=$((minted + $1))
}
# Enough codes for any run, at 50 registrations per second and core.
per_run=$((50 * cores * seconds))

phase() { # name
    local name=$1 c
    load 2 "$seconds" "$work/code_idle_$name" -- code "idle-$name"
    echo "load_code_idle_$name $(figures "$work/code_idle_$name")"
    mint "mint-$name"
    for c in 1 "$cores" $((2 * cores)); do
        echo "yardstick_${name}_$c $("$bench_exe" yardstick "$seconds" | cut -d' ' -f2-)"
        take "$per_run" "$work/codes_$c"
        load "$c" "$seconds" "$work/register_${name}_$c" -- register "$work/codes_$c"
        echo "load_register_${name}_$c $(figures "$work/register_${name}_$c")"
    done
    take "$per_run" "$work/codes_busy"
    load $((2 * cores)) "$seconds" "$work/register_busy_$name" -- register "$work/codes_busy" &
    local busy=$!
    sleep 1
    load 2 $((seconds > 3 ? seconds - 2 : 1)) "$work/code_busy_$name" -- code "busy-$name"
    wait "$busy"
    echo "load_code_busy_$name $(figures "$work/code_busy_$name")"
    echo "load_register_busy_$name $(figures "$work/register_busy_$name")"
}

load 32 "$seconds" "$work/code_full" -- code many
echo "load_code_full $(figures "$work/code_full")"
phase quiet

# A busy loop per core, each ended after the phase at the latest.
for _ in $(seq "$cores"); do
    timeout $((20 * seconds)) sh -c 'while :; do :; done' &
    burners+=($!)
done
phase loaded
stop_burners

# Connections the server holds and has sent a byte to.
served() {
    ss -Htni state established "( sport = :$port )" | grep -c 'bytes_sent:' || true
}
# Code requests against connections, each count against a server of its own, so that the code
# table starts empty every time.
for connections in 16 64 256 512 1024 2048; do
    stop_server
    start_server "$work/conn$connections"
    load "$connections" "$seconds" "$work/conn$connections/wrk" -- code conn &
    wrk_pid=$!
    sleep "$(awk -v s="$seconds" 'BEGIN { print s * 2 / 3 }')"
    held=$(served)
    wait "$wrk_pid"
    echo "load_conn $connections $(figures "$work/conn$connections/wrk") $((connections > held ? connections - held : 0))"
done
