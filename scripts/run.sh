#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. When nothing listens on the client's
# port yet, a development server is started beside it and stopped when the client exits; when a
# development server of another checkout holds the port, the client uses it; when anything else
# does, nothing is started, and the script says what holds the port.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}

# Only what runs here is built; the tests are built by the test command.
bash "$top/scripts/setup.sh" velmora velmora-devserver

port=8082
say() { echo "run.sh: $*"; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# What holds the port: the program and its process id as ss sees them, with its command line.
holder() {
    local users
    users=$(ss -ltnpH "sport = :$port" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' |
        head -n 1) || true
    if [[ $users =~ \"([^\"]*)\",pid=([0-9]+) ]]; then
        local name=${BASH_REMATCH[1]} pid=${BASH_REMATCH[2]} args
        # ss gives the name the kernel keeps, cut at 15 characters.
        args=$(ps -o args= -p "$pid" 2>/dev/null) || true
        echo "$name (pid $pid${args:+: $args})"
    elif command -v ss >/dev/null; then
        echo "a program of another user (as root, 'ss -ltnp \"sport = :$port\"' names it)"
    else
        echo "a program this script cannot name (ss, from Debian's iproute2, is missing)"
    fi
}

# Asks for a path that no server of the service has. The development server answers it with 404
# and its error 16, "no such path": a question that changes nothing there and hands out no code.
answers_like_devserver() {
    local reply
    reply=$(timeout 5 bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf "GET /velmora-run-probe HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$1" >&3
        cat <&3' probe "$port" 2>/dev/null) || true
    [[ $reply == "HTTP/1.1 404 "* && $reply == *'{"error":16,'* ]]
}

server_pid=
if ! listening; then
    "$build_dir/devserver/velmora-devserver" --port "$port" &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
    # Wait until it listens, so the first request does not race its start.
    for _ in $(seq 50); do
        listening && break
        kill -0 "$server_pid" 2>/dev/null || { say "the development server did not start" >&2; exit 1; }
        sleep 0.1
    done
    listening || { say "the development server does not listen on port $port" >&2; exit 1; }
else
    # The client sends everything to this port, so only a development server may hold it.
    held_by=$(holder)
    if ! answers_like_devserver; then
        say "port $port is held by $held_by, which does not answer as the development server does." >&2
        say "The client sends its requests to port $port alone, so that program would get them:" \
            "stop it, then run this again." >&2
        exit 1
    fi
    say "port $port is held by $held_by, which answers as the development server does: using it." \
        "The codes it hands out appear on its console, not here."
fi

QT_FORCE_STDERR_LOGGING=1 "$build_dir/src/velmora" "$@"
