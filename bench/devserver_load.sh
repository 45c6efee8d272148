#!/usr/bin/env bash
# The development server under a standard load generator (wrk), on loopback:
#   bench/devserver_load.sh VELMORA_DEVSERVER [SECONDS]
# Prints "name per_s p50_ms p99_ms refused" lines: code requests at full tilt and with two
# connections alone, registrations with 2 x cores connections, and the two-connection code
# requests again while registrations keep every hashing thread busy. Needs wrk; installs it
# with apt-get when missing.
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

bash "$here/../scripts/install-packages.sh" wrk

work=$(mktemp -d ${VELMORA_LOAD_TMP:+-p "$VELMORA_LOAD_TMP"})
server_pid=
cleanup() {
    local status=$?
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

"$server_exe" --port 0 --db "$work/accounts.sqlite" >"$work/console" 2>"$work/errors" &
server_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's|^velmora-devserver listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/console")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/errors" >&2; exit 1; }
url=http://127.0.0.1:$port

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
