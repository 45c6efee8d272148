#!/bin/sh
# Starts and stops the Wine prefix that CTest runs the Windows test programs in (WINEPREFIX and
# the rest come from the test's environment).
#   wineprefix.sh start LOADER    the prefix made or brought up to date, its server kept running
#   wineprefix.sh stop LOADER     the server and everything it runs ended
# Wine starts its background programs (services, drivers, the desktop) on demand, each holding
# the output of the program that caused it. Started by a test program, they would keep CTest's
# pipes open, and CTest would wait for them until its time-out; started here, they hold
# /dev/null, and the persistent server keeps them for the test programs that follow.
set -eu
loader=$2
server=$(dirname "$loader")/wineserver
case $1 in
start)
    mkdir -p "$WINEPREFIX"
    "$server" -k 2>/dev/null || true
    "$server" -p >/dev/null 2>&1
    "$loader" wineboot --init >/dev/null 2>&1
    # The desktop, which wineboot starts only when it makes a new prefix.
    "$loader" rundll32.exe user32.dll,GetDesktopWindow >/dev/null 2>&1
    ;;
stop)
    "$server" -k 2>/dev/null || true
    ;;
esac
