#!/usr/bin/env bash
# The development server under a standard load generator (wrk), on loopback:
#   bench/devserver_load.sh VELMORA_DEVSERVER [SECONDS]
# Prints "name per_s p50_ms p99_ms refused" lines: code requests at full tilt and with two
# connections alone, registrations with 2 x cores connections, and the two-connection code
# requests again while registrations keep every hashing thread busy. Then "load_conn N per_s
# p50_ms p99_ms refused unserved" lines: code requests on N connections, 16 to 2048, each
# against a server of its own, with the connections the server had not sent a byte to
# two-thirds into the run (wrk counts no connection that was never accepted). Needs wrk and
# ss; installs them with apt-get when missing.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 VELMORA_DEVSERVER [SECONDS]" >&2
    exit 2
fi
server_exe=$1
seconds=${2:-10}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/devserver_post.lua
cores=$(nproc)

bash "$here/../scripts/install-packages.sh" wrk iproute2
# 2048 connections and the server's own files.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d ${VELMORA_LOAD_TMP:+-p "$VELMORA_LOAD_TMP"})
server_pid=
cleanup() {
    local status=$?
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
    "$server_exe" --port 0 --db "$1/accounts.sqlite" >"$1/console" 2>"$1/errors" &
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
load() { # threads connections seconds out -- script arguments
    local threads=$1 connections=$2 duration=$3 out=$4
    shift 5
    VELMORA_WRK_THREADS=$threads wrk -t"$threads" -c"$connections" -d"${duration}s" --latency \
        -s "$script" "$url" -- "$@" >"$out"
}

# Also hands out the codes the registrations below use.
load 4 32 "$seconds" "$work/code_full" -- code many
echo "load_code_full $(figures "$work/code_full")"
load 1 2 "$seconds" "$work/code_idle" -- code idle
echo "load_code_idle $(figures "$work/code_idle")"

# Two halves of the codes handed out, so that no address registers twice.
sed -n 's/^verification code for \(many-[^:]*\): \([0-9]*\)$/\1 \2/p' "$work/console" >"$work/codes"
half=$(($(wc -l <"$work/codes") / 2))
head -n "$half" "$work/codes" >"$work/codes1"
tail -n +"$((half + 1))" "$work/codes" >"$work/codes2"

load 4 $((2 * cores)) "$seconds" "$work/register" -- register "$work/codes1"
echo "load_register $(figures "$work/register")"

load 4 $((2 * cores)) "$seconds" "$work/register_busy" -- register "$work/codes2" &
busy=$!
sleep 1
load 1 2 $((seconds > 3 ? seconds - 2 : 1)) "$work/code_busy" -- code busy
wait "$busy"
echo "load_code_busy $(figures "$work/code_busy")"
echo "load_register_busy $(figures "$work/register_busy")"

# Connections the server holds and has sent a byte to.
served() {
    ss -Htni state established "( sport = :$port )" | grep -c 'bytes_sent:' || true
}
# Code requests against connections, each count against a server of its own, so that the code
# table starts empty every time.
threads=$((cores < 4 ? cores : 4))
for connections in 16 64 256 512 1024 2048; do
    stop_server
    start_server "$work/conn$connections"
    load "$threads" "$connections" "$seconds" "$work/conn$connections/wrk" -- code conn &
    wrk_pid=$!
    sleep $((seconds * 2 / 3))
    held=$(served)
    wait "$wrk_pid"
    echo "load_conn $connections $(figures "$work/conn$connections/wrk") $((connections > held ? connections - held : 0))"
done
