#!/usr/bin/env bash
# When the installer cannot be made, scripts/windows.sh and scripts/windows-installer.py say why,
# fail, and leave no package that a later step could take for a good one: neither a partial file
# nor the package of an earlier build. Tools are replaced by stand-ins on PATH; nothing is
# installed or removed on the machine.
#   package-faults.sh SOURCE
set -euo pipefail

source_dir=$1
failures=0
work=$(mktemp -d "${TMPDIR:-/tmp}/package-faults.XXXXXX")
trap 'rm -rf "$work"' EXIT

stand_in() { # FOLDER/NAME SCRIPT: a program NAME in FOLDER, to be put first on PATH
    mkdir -p "$work/$(dirname "$1")"
    printf '#!/bin/sh\n%s\n' "$2" >"$work/$1"
    chmod +x "$work/$1"
}

# CASE: COMMAND... must fail, say MESSAGE, and leave no file named in LEFT (space-separated).
expect_failure() {
    local name=$1 message=$2 left=$3
    shift 3
    local output status=0
    output=$("$@" 2>&1) || status=$?
    local wrong=()
    [ "$status" -ne 0 ] || wrong+=("it succeeded")
    [[ $output == *"$message"* ]] || wrong+=("it did not say '$message'")
    for file in $left; do
        [ ! -e "$file" ] || wrong+=("$file is there")
    done
    if [ ${#wrong[@]} -eq 0 ]; then
        echo "ok: $name"
    else
        echo "FAIL: $name: $(printf '%s; ' "${wrong[@]}")"
        echo "$output" | tail -n 15 | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

stale() { # FILE...: the packages an earlier build left
    for f in "$@"; do echo "an earlier build" >"$f"; done
}

# scripts/windows.sh when wixl is neither installed nor installable. dpkg-query reports it
# missing, and apt-get cannot install it, as on a machine without the package archive.
stand_in no-wixl/dpkg-query \
    'for a; do case $a in wixl) echo "unknown ok not-installed"; exit 0;; esac; done
exec /usr/bin/dpkg-query "$@"'
stand_in no-wixl/apt-get 'echo "E: Unable to locate package wixl" >&2; exit 100'
stand_in no-wixl/sudo 'exec "$@"'
build=$work/build-windows
mkdir -p "$build"
# Earlier builds' packages, of other versions and under the names before versions.
earlier="$build/SHA256SUMS $build/Velmora.zip $build/Velmora.msi"
for v in 0.0.9 9.9.9; do
    earlier+=" $build/Velmora-$v-win64.zip $build/Velmora-$v-win64.msi $build/Velmora-$v-win64.zip.part"
done
# shellcheck disable=SC2086 # a list of names without spaces
stale $earlier
expect_failure "windows.sh without wixl" "cannot install zip wixl" "$earlier" \
    env PATH="$work/no-wixl:$PATH" bash "$source_dir/scripts/windows.sh" "$build"

# scripts/windows-installer.py on a small folder, with wixl missing, failing half-way, or
# writing something that is no installer.
folder=$work/Velmora
mkdir -p "$folder"
echo "not a program" >"$folder/Velmora.exe"
msi=$work/Velmora.msi
make=(/usr/bin/python3 "$source_dir/scripts/windows-installer.py" make "$folder" 1.2.3 "$msi")

mkdir -p "$work/nothing"
stale "$msi"
expect_failure "installer script without wixl" "wixl is missing" "$msi $msi.part" \
    env PATH="$work/nothing" "${make[@]}"

stand_in broken-wixl/wixl \
    'while [ "$1" != -o ]; do shift; done; echo "half an install" >"$2"; exit 1'
stale "$msi"
expect_failure "wixl failing half-way" "wixl failed" "$msi $msi.part" \
    env PATH="$work/broken-wixl:$PATH" "${make[@]}"

stand_in junk-wixl/wixl 'while [ "$1" != -o ]; do shift; done; echo "no installer" >"$2"'
stale "$msi"
expect_failure "wixl writing no installer" "cannot stamp" "$msi $msi.part" \
    env PATH="$work/junk-wixl:$PATH" "${make[@]}"

stale "$msi"
expect_failure "a version Windows Installer cannot take" "is not major.minor.build" "$msi" \
    /usr/bin/python3 "$source_dir/scripts/windows-installer.py" make "$folder" 1.2.65536 "$msi"

[ "$failures" -eq 0 ] || exit 1
