#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest. Then, each in a
# tree of its own: the Windows program cross-built, deployed and run under Wine (build-windows),
# the suite again built with AddressSanitizer, LeakSanitizer and UBSan (build-asan), every fuzzer
# for a bounded time (build-fuzz), and clang-tidy over the project's sources. Every stage runs even when an earlier one failed; the script fails if any did.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}
asan_dir=${VELMORA_ASAN_BUILD_DIR:-$top/build-asan}
fuzz_dir=${VELMORA_FUZZ_BUILD_DIR:-$top/build-fuzz}
windows_dir=$top/build-windows
fuzz_seconds=${VELMORA_FUZZ_SECONDS:-30}
jobs=$(nproc)

bash "$top/scripts/setup.sh" --tests

passed=0
failed=()
stage() {
    local name=$1 start=$SECONDS
    shift
    echo "==== $name"
    if "$@"; then
        passed=$((passed + 1))
        echo "==== $name: passed in $((SECONDS - start)) s"
    else
        failed+=("$name")
        echo "==== $name: FAILED after $((SECONDS - start)) s"
    fi
}

# The Windows tests (label "windows") need the cross build; they run in their own stage.
suite() {
    ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" -LE windows
}

# Children the tests start (the client, the development server, helpers) inherit the
# sanitizer settings, so they are checked too. The benchmarks are built here (not run), so
# that they compile and clang-tidy sees them.
sanitizer_suite() {
    cmake -S "$top" -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
        -DVELMORA_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null &&
        cmake --build "$asan_dir" --parallel "$jobs" &&
        (
            source "$top/scripts/sanitizer-env.sh"
            ctest --test-dir "$asan_dir" --output-on-failure --parallel "$jobs" -LE windows
        )
}

fuzzers() {
    bash "$top/fuzz/run.sh" "$fuzz_dir" "$fuzz_seconds"
}

# Uses the sanitizer tree for the client, server and tests, the fuzzing tree for fuzz/.
tidy() {
    bash "$top/scripts/tidy.sh" "$asan_dir" "$fuzz_dir"
}

# Velmora.exe cross-built with the MinGW kit (made on first use and cached), deployed and
# checked, then run under Wine by the Linux tests labelled "windows".
windows() {
    bash "$top/scripts/windows.sh" "$windows_dir" &&
        ctest --test-dir "$build_dir" --output-on-failure -L windows
}

stage "test suite" suite
stage "Windows build and Wine test" windows
stage "test suite with sanitizers" sanitizer_suite
stage "fuzzers, ${fuzz_seconds} s each" fuzzers
stage "clang-tidy" tidy

echo "stages that passed: $passed of $((passed + ${#failed[@]}))"
if [ ${#failed[@]} -gt 0 ]; then
    printf 'failed: %s\n' "${failed[@]}"
    exit 1
fi
