#!/usr/bin/env bash
# scripts/run.sh with the client's port 8082 taken and free. A stranger on the port (a plain HTTP
# server, or one that never answers) stops it before the client starts, with a message naming the
# program and its process id; a development server there is used, and asked nothing that changes
# it; a free port gets a development server of run.sh's own, gone when the client exits. run.sh
# runs from a copy beside a setup.sh that builds nothing and a stand-in client that says whether
# its port answers.
#   run-port.sh SOURCE DEVSERVER SKIPPED_EXIT_CODE
# Run through privatenetwork, so that port 8082 is the test's own.
set -euo pipefail

source_dir=$1
devserver=$2
skipped=$3
port=8082
if [ -n "${VELMORA_NO_PRIVATE_NETWORK:-}" ]; then
    echo "SKIP: no network namespace of the test's own could be made: $VELMORA_NO_PRIVATE_NETWORK"
    exit "$skipped"
fi
if [ "${VELMORA_PRIVATE_NETWORK:-}" != inside ]; then
    echo "FAIL: port $port must be the test's own: run this through privatenetwork, as CTest does"
    exit 1
fi

work=$(mktemp -d)
holder_pid=
stop_holder() {
    if [ -n "$holder_pid" ]; then
        kill "$holder_pid" 2>/dev/null || true
        wait "$holder_pid" 2>/dev/null || true
        holder_pid=
    fi
}
trap 'stop_holder; rm -rf "$work"' EXIT

checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build/src" "$checkout/build/devserver" "$work/data"
cp "$source_dir/scripts/run.sh" "$checkout/scripts/"
printf '#!/usr/bin/env bash\n' >"$checkout/scripts/setup.sh"
ln -s "$devserver" "$checkout/build/devserver/velmora-devserver"
cat >"$checkout/build/src/velmora" <<'CLIENT'
#!/usr/bin/env bash
if (exec 3<>/dev/tcp/127.0.0.1/8082) 2>/dev/null; then
    echo "client: port 8082 answers"
else
    echo "client: nothing on port 8082"
fi
CLIENT
chmod +x "$checkout/build/src/velmora"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# Polls ten times a second, for at most ten seconds, until the port is or is not taken.
wait_until() {
    for _ in $(seq 100); do
        if [ "$1" = taken ]; then listening && return 0; else listening || return 0; fi
        sleep 0.1
    done
    return 1
}

out=$work/out
err=$work/err
status=0
run() {
    status=0
    # The accounts of run.sh's own server go into the test's folder, not the user's.
    env -u VELMORA_BUILD_DIR XDG_DATA_HOME="$work/data" bash "$checkout/scripts/run.sh" \
        >"$out" 2>"$err" || status=$?
}

passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "PASS: $what"
    else
        failed=$((failed + 1))
        echo "FAIL: $what; run.sh exited with $status, said:"
        sed 's/^/    /' "$out" "$err"
    fi
}

refused() {
    [ "$status" -ne 0 ] && ! grep -q '^client:' "$out" &&
        grep -qF "port $port is held by python3 (pid $holder_pid:" "$err" &&
        grep -qF "which does not answer as the development server does" "$err" &&
        grep -qF "stop it, then run this again" "$err"
}

python3 -m http.server --bind 127.0.0.1 "$port" >"$work/stranger.log" 2>&1 &
holder_pid=$!
wait_until taken || { echo "FAIL: the HTTP server did not listen"; exit 1; }
run
check "a plain HTTP server on the port stops run.sh" refused
stop_holder
wait_until free

python3 -c '
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8082))
s.listen()
time.sleep(300)' &
holder_pid=$!
wait_until taken || { echo "FAIL: the silent server did not listen"; exit 1; }
run
check "a server that never answers stops run.sh" refused
stop_holder
wait_until free

mkdir -m 700 "$work/other"
"$devserver" --port "$port" --db "$work/other/accounts.sqlite" >"$work/other.log" 2>&1 &
holder_pid=$!
wait_until taken || { echo "FAIL: the development server did not listen"; cat "$work/other.log"; exit 1; }
run
used() {
    [ "$status" -eq 0 ] && grep -qx "client: port $port answers" "$out" &&
        grep -qF "(pid $holder_pid: $devserver --port $port" "$out" &&
        grep -qF "which answers as the development server does: using it" "$out" &&
        [ "$(grep -c . "$work/other.log")" -eq 1 ]
}
check "another checkout's development server on the port is used, and asked nothing" used
stop_holder
wait_until free

run
own() {
    [ "$status" -eq 0 ] && grep -qx "client: port $port answers" "$out" && ! listening
}
check "a free port gets run.sh's own development server, gone with the client" own

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
