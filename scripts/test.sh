#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}

bash "$top/scripts/setup.sh" --tests
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
