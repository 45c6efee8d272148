#!/usr/bin/env bash
# Installs what is missing, builds, and runs the test stages, each timed; or one test program:
#   scripts/test.sh                          every stage
#   scripts/test.sh suite tidy               only the stages named, in the order below
#   scripts/test.sh tst_NAME [FUNCTION[:ROW]] one test program of build/, or one function or
#                                            one row of it, built first
# Stages:
#   suite       the whole test suite through CTest (build/)
#   windows     Velmora.exe and the unit tests cross-built and packed, the unit tests run under
#               Wine, the deployed program and the installer checked under Wine (build-windows/)
#   sanitizers  the suite again with AddressSanitizer, LeakSanitizer and UBSan (build-asan/)
#   fuzz        every fuzzer for a bounded time (build-fuzz/)
#   tidy        clang-tidy over the project's sources, as the sanitizer and fuzzing trees
#               compile them (both built first)
#   format      clang-format over the project's sources, changing nothing
# Every stage builds the trees it needs, and runs even when an earlier one failed; the script
# fails if any did. A CTest run that finds no test fails too.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}
asan_dir=${VELMORA_ASAN_BUILD_DIR:-$top/build-asan}
fuzz_dir=${VELMORA_FUZZ_BUILD_DIR:-$top/build-fuzz}
windows_dir=${VELMORA_WINDOWS_BUILD_DIR:-$top/build-windows}
fuzz_seconds=${VELMORA_FUZZ_SECONDS:-30}
# shellcheck source=jobs.sh
source "$top/scripts/jobs.sh"

all_stages=(suite windows sanitizers fuzz tidy format)

# One test program: build/ brought up to date, then the program through CTest, or a function or
# row of it run directly (offscreen by itself), from its folder in build/tests.
if [[ "${1:-}" == tst_* ]]; then
    bash "$top/scripts/setup.sh" --tests
    if [ $# -eq 1 ]; then
        exec ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -R "^$1\$"
    fi
    # Each program is in its folder; one left at the top by a build from before them is stale.
    programs=("$build_dir"/tests/*/"$1")
    program=${programs[0]}
    [ -x "$program" ] || { echo "no test program $1 in a folder of $build_dir/tests" >&2; exit 2; }
    exec "$program" "${@:2}"
fi

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
    if [[ " ${all_stages[*]} " != *" $s "* ]]; then
        echo "unknown stage '$s'; the stages are: ${all_stages[*]}; or name a test program, tst_..." >&2
        exit 2
    fi
done

bash "$top/scripts/setup.sh" --tests

# The Windows tests (label "windows") need the cross build; they run in their own stage.
suite() {
    ctest --test-dir "$build_dir" --output-on-failure --no-tests=error --parallel "$jobs" \
        -LE windows
}

# Velmora.exe and the unit tests cross-built with the MinGW kit (made on first use and cached),
# and packed; the unit tests run under Wine (label "windows-unit", in the Windows tree), then the
# deployed program and the packages are checked, run and installed under Wine by the Linux tests
# labelled "windows".
windows() {
    bash "$top/scripts/windows.sh" "$windows_dir" || return 1
    local status=0
    ctest --test-dir "$windows_dir" --output-on-failure --no-tests=error --parallel "$jobs" \
        -L '^windows-unit$' || status=1
    ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -L '^windows$' || status=1
    return $status
}

build_asan() {
    cmake -S "$top" -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
        -DVELMORA_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DVELMORA_WINDOWS_BUILD_DIR="$windows_dir" >/dev/null &&
        cmake --build "$asan_dir" --parallel "$jobs"
}

# Children the tests start (the client, the development server, helpers) inherit the
# sanitizer settings, so they are checked too. The benchmarks are built here, so that they
# compile and clang-tidy sees them, and each runs once, briefly, with the suite (label bench).
sanitizers() {
    build_asan &&
        (
            source "$top/scripts/sanitizer-env.sh"
            ctest --test-dir "$asan_dir" --output-on-failure --no-tests=error \
                --parallel "$jobs" -LE windows
        )
}

fuzz() {
    bash "$top/fuzz/run.sh" "$fuzz_dir" "$fuzz_seconds"
}

# The sanitizer tree for the client, server, tests and benchmarks, the fuzzing tree for fuzz/.
tidy() {
    build_asan && bash "$top/fuzz/run.sh" "$fuzz_dir" --build-only &&
        bash "$top/scripts/tidy.sh" "$asan_dir" "$fuzz_dir"
}

format() {
    local files
    mapfile -t files < <(git -C "$top" ls-files -- '*.cpp' '*.h')
    (cd "$top" && clang-format --dry-run --Werror "${files[@]}") &&
        echo "clang-format: ${#files[@]} files as .clang-format wants them"
}

passed=0
failed=()
for name in "${stages[@]}"; do
    start=$SECONDS
    echo "==== $name"
    if "$name"; then
        passed=$((passed + 1))
        echo "==== $name: passed in $((SECONDS - start)) s"
    else
        failed+=("$name")
        echo "==== $name: FAILED after $((SECONDS - start)) s"
    fi
done

echo "stages that passed: $passed of ${#stages[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    printf 'failed: %s\n' "${failed[@]}"
    exit 1
fi
