#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), then configures and builds into build/.
#   scripts/setup.sh           what the client and the development server need
#   scripts/setup.sh --tests   and what the test suite needs as well
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    qt6-httpserver-dev qt6-websockets-dev libqt6sql6-sqlite libssl-dev
    fonts-wqy-microhei
)
tests=OFF
if [ "${1:-}" = "--tests" ]; then
    tests=ON
    packages+=(
        xvfb xauth x11-utils xdotool imagemagick libxcb1-dev
        dbus at-spi2-core python3-pyatspi qt6-base-private-dev
        binutils-mingw-w64-x86-64 wine64 msitools unzip
        clang libclang-rt-14-dev clang-tidy clang-format python3 git wrk libsqlite3-dev
    )
fi

bash "$top/scripts/install-packages.sh" "${packages[@]}"

# The tests need more than the program does, so a new tree leaves them out unless asked for.
# An existing tree only ever gains options, so the run and test commands can share it.
options=()
if [ "$tests" = ON ]; then
    options+=(-DVELMORA_BUILD_TESTS=ON)
elif [ ! -f "$build_dir/CMakeCache.txt" ]; then
    options+=(-DVELMORA_BUILD_TESTS=OFF)
fi
cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build "$build_dir" --parallel
