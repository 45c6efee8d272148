#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. When nothing listens on the client's
# default port yet, a development server is started beside it and stopped when the client exits.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}

# Only what runs here is built; the tests are built by the test command.
bash "$top/scripts/setup.sh" velmora velmora-devserver

port=8082
server_pid=
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    "$build_dir/devserver/velmora-devserver" --port "$port" &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
    # Wait until it listens, so the first request does not race its start.
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        kill -0 "$server_pid" 2>/dev/null || { echo "the development server did not start" >&2; exit 1; }
        sleep 0.1
    done
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null \
        || { echo "the development server does not listen on port $port" >&2; exit 1; }
else
    echo "Port $port is in use: using the server that listens there."
fi

QT_FORCE_STDERR_LOGGING=1 "$build_dir/src/velmora" "$@"
