#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), then configures build/ and builds in it:
#   scripts/setup.sh [--tests] [TARGET...]
#   --tests    also what running the tests needs (X, Wine, clang, ...)
#   TARGET     build only these (default: everything, the tests included)
#   VELMORA_SERVER_URL   the service's address the client is built for (default: the project's,
#                        http://127.0.0.1:8082, the development server)
# build/ is configured as CMake's defaults say, tests included, so the run and test commands
# share one tree and a test program is never older than its sources once built here.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$top/build}
windows_dir=${VELMORA_WINDOWS_BUILD_DIR:-$top/build-windows}
# shellcheck source=jobs.sh
source "$top/scripts/jobs.sh"
# shellcheck source=configure.sh
source "$top/scripts/configure.sh"

running_tests=no
if [ "${1:-}" = "--tests" ]; then
    running_tests=yes
    shift
fi

# What the client, the development server and the tests need to build; and, for HTTPS, the
# OpenSSL that Qt's TLS backend loads when the client runs and the system's trusted CAs.
packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libgl-dev libxcb1-dev
    libqt6sql6-sqlite libsqlite3-dev libssl-dev libssl3 ca-certificates
    fonts-wqy-microhei
)
if [ "$running_tests" = yes ]; then
    packages+=(
        xvfb xauth x11-utils xdotool imagemagick
        dbus at-spi2-core python3-pyatspi
        binutils-mingw-w64-x86-64 wine64 msitools unzip
        clang libclang-rt-14-dev clang-tidy clang-format python3 git wrk openssl
    )
fi

bash "$top/scripts/install-packages.sh" "${packages[@]}"

if ! cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_WINDOWS_BUILD_DIR="$windows_dir" "${server_url[@]}"; then
    echo "setup: CMake could not configure $build_dir (its message is above). If the tree was" \
        "made by another CMake, generator or machine, remove $build_dir and run this again." >&2
    exit 1
fi
targets=()
for t in "$@"; do
    targets+=(--target "$t")
done
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
