#!/usr/bin/env bash
# Builds the Windows program on Linux and packs it: build-windows/Velmora.zip, holding the folder
# Velmora/ with Velmora.exe and everything it loads, and build-windows/Velmora.msi, its installer,
# and prints the SHA-256 of both (also written to SHA256SUMS). Makes the cross kit first when it
# is missing (scripts/windows-kit.sh, cached outside the clone).
#   scripts/windows.sh [BUILD_DIR]
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${VELMORA_WINDOWS_BUILD_DIR:-$top/build-windows}}
jobs=${VELMORA_WINDOWS_JOBS:-$(nproc)}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)

zip=$build_dir/Velmora.zip
msi=$build_dir/Velmora.msi
sums=$build_dir/SHA256SUMS
# Packages of an earlier build must not pass for this one's if a step below fails.
rm -f "$zip" "$msi" "$sums"

# wixl and the package stamping make the installer.
package_tools=(wixl gir1.2-libmsi-1.0 python3-gi)
if ! bash "$top/scripts/install-packages.sh" "${package_tools[@]}"; then
    echo "windows: cannot install ${package_tools[*]}, which make the packages" >&2
    exit 1
fi
for tool in wixl /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "windows: $tool is missing" >&2; exit 1; }
done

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

rm -f "$zip.part"
(cd "$build_dir" && cmake -E tar cf "$zip.part" --format=zip Velmora)
mv "$zip.part" "$zip"
echo "windows: $zip ($(du -h "$zip" | cut -f1); unpacked $(du -sh "$deploy" | cut -f1))"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
/usr/bin/python3 "$top/scripts/windows-installer.py" make "$deploy" "$version" "$msi"
echo "windows: $msi ($(du -h "$msi" | cut -f1); installer version $version)"

(cd "$build_dir" && sha256sum Velmora.zip Velmora.msi) >"$sums.part"
mv "$sums.part" "$sums"
echo "windows: SHA-256 (in $sums):"
sed 's/^/windows:   /' "$sums"
