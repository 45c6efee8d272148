#!/usr/bin/env bash
# Takes the pictures of the login and the registration screen for the README:
#   scripts/screenshots.sh BUILD_DIR [OUT_DIR]
# The program runs on a private X server (Xvfb), so no desktop is needed.
# Needs the Debian packages xvfb, xdotool, imagemagick and fonts-wqy-microhei.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [OUT_DIR]" >&2
    exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=$1/src/velmora
out_dir=${2:-$top/docs}
[ -x "$exe" ] || { echo "no program at $exe: build it first" >&2; exit 1; }
for tool in Xvfb xdotool import identify; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
mkdir -p "$out_dir"

work=$(mktemp -d)
xvfb_pid=
app_pid=
stop() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
# The pictures are all we want from the program, so it is simply terminated.
finish() {
    stop "$app_pid"
    stop "$xvfb_pid"
    rm -rf "$work"
}
trap finish EXIT

# Polls a condition ten times a second for at most ten seconds.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 100); do
        "$@" && return 0
        sleep 0.1
    done
    echo "timed out waiting for $what" >&2
    exit 1
}

# -displayfd makes the server choose a free display and write its number once it is ready.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for "Xvfb" grep -q . "$work/display"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

QT_QPA_PLATFORM=xcb "$exe" >"$work/app.log" 2>&1 &
app_pid=$!

window=
find_window() {
    window=$(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1)
    [ -n "$window" ]
}
wait_for "the Velmora window" find_window

# The date chunks would make every run a different file.
shoot() {
    import -window "$window" -define png:exclude-chunks=date,time -strip "$1"
}

# Mapped is not yet painted: wait until two pictures in a row agree and show more than a
# single colour (and, after a click, differ from the screen before it).
shot_settled() {
    local target=$1 previous=${2:-}
    shoot "$work/a.png"
    shoot "$work/b.png"
    cmp -s "$work/a.png" "$work/b.png" || return 1
    [ "$(identify -format %k "$work/b.png")" -gt 1 ] || return 1
    if [ -n "$previous" ] && cmp -s "$work/b.png" "$previous"; then
        return 1
    fi
    cp "$work/b.png" "$target"
}

wait_for "the login screen" shot_settled "$out_dir/screenshot-login.png"

# Without a window manager the window gets the keyboard only when given it. The login screen
# starts in the user field; the register button is three Tabs on.
xdotool windowfocus --sync "$window"
xdotool key --delay 60 Tab Tab Tab space
wait_for "the registration screen" shot_settled "$out_dir/screenshot-register.png" \
    "$out_dir/screenshot-login.png"

echo "wrote $out_dir/screenshot-login.png and $out_dir/screenshot-register.png"
