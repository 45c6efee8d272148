#!/usr/bin/env bash
# The Windows packages of one commit are the same wherever they are built. The sources are copied
# to another path and the program (only) is built there with the same kit, first for a time one
# second later than the commit's, when both packages must differ from those that
# scripts/windows.sh made in BUILD_WINDOWS (so the time does reach them), then again for the
# commit's time, when they must be the same byte for byte: another path, and a tree that was
# built for another time before, change nothing.
#   reproducible.sh SOURCE BUILD_WINDOWS
set -euo pipefail

source_dir=$1
packages=$2
say() { echo "reproducible: $*"; }
# To stderr, so that a failure inside $(build ...) is seen.
fail() {
    say "FAIL: $*" >&2
    exit 1
}

git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || fail "$source_dir is not a git checkout"
[ -f "$packages/SHA256SUMS" ] && [ -f "$packages/source-date-epoch" ] ||
    fail "no packages in $packages; run scripts/windows.sh first"
epoch=$(cat "$packages/source-date-epoch")

work=$(mktemp -d "${TMPDIR:-/tmp}/reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy=$work/another/path/to/the/sources
mkdir -p "$copy"
# What git would check out, as the work tree has it now (committed or not).
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$copy"

build() {
    if ! SOURCE_DATE_EPOCH=$1 bash "$copy/scripts/windows.sh" --program-only "$work/build" \
        >"$work/build.log" 2>&1; then
        tail -n 30 "$work/build.log" >&2
        fail "the build in $copy failed"
    fi
    cat "$work/build/SHA256SUMS"
}

# Names the zip entries that differ, which says where to look.
differences() {
    local zip
    zip=$(awk '$2 ~ /\.zip$/ { print $2 }' <<<"$want")
    mkdir -p "$work/a" "$work/b"
    (cd "$work/a" && unzip -q -o "$packages/$zip")
    (cd "$work/b" && unzip -q -o "$work/build/$zip") || true
    diff -rq "$work/a" "$work/b" || true
    unzip -Z -T "$packages/$zip" | sed -n 1,4p
    unzip -Z -T "$work/build/$zip" | sed -n 1,4p || true
}

# The packages as SHA256SUMS names them, for the project's version.
want=$(cat "$packages/SHA256SUMS")
later=$(build $((epoch + 1)))
while read -r sum name; do
    grep -q "^$sum " <<<"$want" && fail "$name is the same with a time one second later"
done <<<"$later"
say "built at $copy for one second later: both packages differ"

again=$(build "$epoch")
if [ "$again" != "$want" ]; then
    differences
    fail "built at $copy:"$'\n'"$again"$'\n'"built in $packages:"$'\n'"$want"
fi
say "built there again for the commit's time: the same zip and installer"$'\n'"$again"
