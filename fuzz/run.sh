#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a tree of their own and runs each for a bounded
# time, as many at once as VELMORA_JOBS says (default: all the cores):
#   fuzz/run.sh [BUILD_DIR] [SECONDS]      (defaults: build-fuzz, 30)
#   fuzz/run.sh BUILD_DIR --build-only     configure and build the tree, run nothing
# Fails on any crash, sanitizer report, leak, broken invariant or hang (one input running past
# 10 s). The committed seeds in fuzz/corpus/ stay as they are; what a run learns and finds goes
# under BUILD_DIR/fuzz-work/.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$top/build-fuzz}
seconds=${2:-30}
# shellcheck source=../scripts/sanitizer-env.sh
source "$top/scripts/sanitizer-env.sh"
# shellcheck source=../scripts/jobs.sh
source "$top/scripts/jobs.sh"

# The library code the fuzzers drive must be built by the same compiler, with coverage.
cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_BUILD_TOOLS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
targets=(fuzz_register_reply fuzz_email_check)
if ninja -C "$build_dir" -t query fuzz_devserver >/dev/null 2>&1; then
    targets+=(fuzz_devserver fuzz_framing)
fi
cmake --build "$build_dir" --parallel "$jobs" --target "${targets[@]}"
[ "$seconds" != --build-only ] || exit 0

work=$build_dir/fuzz-work
rm -rf "$work"
declare -A status=()
declare -A target_of=()
# A fuzzer starts when one of those running ends, so that no more than $jobs run at once.
finish_one() {
    local pid code=0
    wait -n -p pid "${!target_of[@]}" || code=$?
    status[${target_of[$pid]}]=$code
    unset "target_of[$pid]"
}
for t in "${targets[@]}"; do
    [ ${#target_of[@]} -lt "$jobs" ] || finish_one
    mkdir -p "$work/$t/corpus" "$work/$t/findings"
    cp "$top/fuzz/corpus/$t/"* "$work/$t/corpus/"
    # Bodies past the server's 16 KiB limit need room to grow.
    "$build_dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -max_len=20000 -print_final_stats=1 -artifact_prefix="$work/$t/findings/" \
        "$work/$t/corpus" >"$work/$t.log" 2>&1 &
    target_of[$!]=$t
done
while [ ${#target_of[@]} -gt 0 ]; do
    finish_one
done

failed=0
for t in "${targets[@]}"; do
    if [ "${status[$t]}" -eq 0 ]; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
        echo "$t: clean, ${runs:-?} inputs in ${seconds} s"
    else
        failed=1
        echo "$t: FAILED; the end of its log ($work/$t.log):"
        grep -v -E '^#[0-9]+|NEW_FUNC' "$work/$t.log" | tail -n 40
        ls "$work/$t/findings/"
    fi
done
exit "$failed"
