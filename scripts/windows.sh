#!/usr/bin/env bash
# Builds the Windows program on Linux and packs it: build-windows/Velmora.zip, holding the folder
# Velmora/ with Velmora.exe and everything it loads. Makes the cross kit first when it is missing
# (scripts/windows-kit.sh, cached outside the clone).
#   scripts/windows.sh [BUILD_DIR]
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${VELMORA_WINDOWS_BUILD_DIR:-$top/build-windows}}
jobs=${VELMORA_WINDOWS_JOBS:-$(nproc)}

kit=$(bash "$top/scripts/windows-kit.sh")

echo "windows: configure and build in $build_dir"
# The client and its unit tests, which CTest runs under Wine; the development server needs Qt
# modules the kit leaves out.
cmake -S "$top" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$kit/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
    -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_DEVSERVER=OFF -DVELMORA_BUILD_TOOLS=OFF \
    -DVELMORA_WARNINGS_AS_ERRORS=ON -DVELMORA_BUILD_WINPROBE=ON >/dev/null
cmake --build "$build_dir" --parallel "$jobs"

deploy=$build_dir/Velmora
echo "windows: deploy into $deploy"
rm -rf "$deploy"
cmake --install "$build_dir" --prefix "$deploy" --strip >/dev/null
# The Qt libraries and the compiler's runtime come with their symbols; users need none of them.
find "$deploy" -iname '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
bash "$top/scripts/check-pe-imports.sh" "$deploy"

zip=$build_dir/Velmora.zip
rm -f "$zip"
(cd "$build_dir" && cmake -E tar cf "$zip" --format=zip Velmora)
echo "windows: $zip ($(du -h "$zip" | cut -f1); unpacked $(du -sh "$deploy" | cut -f1))"
