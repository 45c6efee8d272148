#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the project's own .cpp files, as they are
# compiled in configured and built trees (their compile_commands.json, and the generated ui_*.h
# the sources include):
#   scripts/tidy.sh BUILD_DIR [BUILD_DIR...]
# A file in several trees is checked once, with the first tree's flags. Any finding fails.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2
    exit 2
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=jobs.sh
source "$top/scripts/jobs.sh"
command -v clang-tidy >/dev/null || { echo "clang-tidy is missing" >&2; exit 1; }
for dir in "$@"; do
    if [ ! -f "$dir/compile_commands.json" ]; then
        echo "no compile_commands.json in $dir: 'bash scripts/test.sh tidy' builds the trees it checks" >&2
        exit 1
    fi
done

# "BUILD_DIR<TAB>FILE" for each of the project's sources; generated sources live in the trees.
pairs=$(python3 - "$top" "$@" <<'PY'
import json, os, re, sys
top, dirs = sys.argv[1], sys.argv[2:]
# tests/ holds a folder for each kind of test.
own = re.compile(re.escape(top)
                 + r"/(src|devserver|tests|tests/[^/]+|fuzz|bench|tools)/[^/]+\.cpp$")
seen = set()
for d in dirs:
    with open(os.path.join(d, "compile_commands.json")) as f:
        for entry in json.load(f):
            path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            if own.match(path) and path not in seen:
                seen.add(path)
                print(f"{d}\t{path}")
PY
)
[ -n "$pairs" ] || { echo "no project sources in the given trees" >&2; exit 1; }

count=$(printf '%s\n' "$pairs" | wc -l)
# One clang-tidy per file, as many at once as VELMORA_JOBS says; only findings are printed.
if ! printf '%s\n' "$pairs" | xargs -P "$jobs" -d '\n' -n 1 sh -c '
        dir=${0%%	*}
        file=${0#*	}
        out=$(clang-tidy -p "$dir" --quiet "$file" 2>&1) || {
            printf "%s\n" "$out" | grep -v -E "^[0-9]+ (warning|error)s? .*generated\.$"
            exit 1
        }'; then
    echo "clang-tidy: findings in the files above ($count files checked)"
    exit 1
fi
echo "clang-tidy: $count files clean"
