#!/usr/bin/env bash
# Builds the Windows program on Linux and packs it, named for the version of project() in
# CMakeLists.txt: build-windows/Velmora-VERSION-win64.zip, holding the folder Velmora-VERSION/
# with Velmora.exe and everything it loads, and build-windows/Velmora-VERSION-win64.msi, its
# installer; prints the SHA-256 of both (also written to SHA256SUMS). Makes the cross kit first
# when it is missing (scripts/windows-kit.sh, cached outside the clone).
#   scripts/windows.sh [--program-only] [BUILD_DIR]
#   --program-only      build what the packages hold, not the unit tests and the window probe
#   SOURCE_DATE_EPOCH   the time in the program and the packages (default: the commit's time);
#                       with the same kit, a commit gives the same packages byte for byte
#   VELMORA_SERVER_URL  the service's address the program is built for (default: the project's,
#                       http://127.0.0.1:8082); printed beside the sums
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=()
if [ "${1:-}" = "--program-only" ]; then
    targets=(--target velmora)
    shift
fi
build_dir=${1:-${VELMORA_WINDOWS_BUILD_DIR:-$top/build-windows}}
# shellcheck source=jobs.sh
source "$top/scripts/jobs.sh"
# shellcheck source=configure.sh
source "$top/scripts/configure.sh"
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)

sums=$build_dir/SHA256SUMS
# Packages of an earlier build, of any version, must not pass for this one's if a step below
# fails, nor be left beside them.
rm -f "$sums" "$sums.part" "$build_dir"/Velmora.zip "$build_dir"/Velmora.msi \
    "$build_dir"/Velmora-*-win64.zip "$build_dir"/Velmora-*-win64.zip.part \
    "$build_dir"/Velmora-*-win64.msi "$build_dir"/Velmora-*-win64.msi.part
rm -rf "$build_dir/zip-staging"

# zip writes archives without extra fields; wixl and the package stamping make the installer.
package_tools=(zip wixl gir1.2-libmsi-1.0 python3-gi)
if ! bash "$top/scripts/install-packages.sh" "${package_tools[@]}"; then
    echo "windows: cannot install ${package_tools[*]}, which make the packages" >&2
    exit 1
fi
for tool in zip wixl /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "windows: $tool is missing" >&2; exit 1; }
done

kit=$(bash "$top/scripts/windows-kit.sh")

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null || true)
fi
if [ -z "$SOURCE_DATE_EPOCH" ]; then
    SOURCE_DATE_EPOCH=$(date +%s)
    echo "windows: not a git checkout and SOURCE_DATE_EPOCH unset; the packages carry today's time"
fi
# MinGW's linker and strip write it into every PE header, Qt's rcc into the resource bundle
# (the kit, made before, keeps its own).
export SOURCE_DATE_EPOCH

echo "windows: configure and build in $build_dir"
fresh_unless_kit "$build_dir" "$kit/lib/cmake/Qt6"
if [ ${#fresh[@]} -gt 0 ]; then
    echo "windows: $build_dir was configured with another kit; configuring it afresh"
fi
# The client and its unit tests, which CTest runs under Wine; the development server needs Qt
# modules the kit leaves out.
cmake "${fresh[@]}" -S "$top" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$kit/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
    -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_DEVSERVER=OFF -DVELMORA_BUILD_TOOLS=OFF \
    -DVELMORA_WARNINGS_AS_ERRORS=ON -DVELMORA_BUILD_WINPROBE=ON "${server_url[@]}" \
    -DVELMORA_LINUX_BUILD_DIR="${VELMORA_BUILD_DIR:-$top/build}" >/dev/null
# A bundle compiled for another commit's time would stay: nothing it is made from changed.
epoch_file=$build_dir/source-date-epoch
if [ "$(cat "$epoch_file" 2>/dev/null)" != "$SOURCE_DATE_EPOCH" ]; then
    find "$build_dir" -path '*/.rcc/qrc_*.cpp' -delete
fi
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
echo "$SOURCE_DATE_EPOCH" >"$epoch_file"

deploy=$build_dir/Velmora
echo "windows: deploy into $deploy"
rm -rf "$deploy"
cmake --install "$build_dir" --prefix "$deploy" --strip >/dev/null
# The Qt libraries and the compiler's runtime come with their symbols; users need none of them.
find "$deploy" -iname '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
bash "$top/scripts/check-pe-imports.sh" "$deploy"
# Both packages store each file's time and mode.
chmod -R u=rwX,go=rX "$deploy"
find "$deploy" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || { echo "windows: no project version in $build_dir/CMakeCache.txt" >&2; exit 1; }
zip_name=Velmora-$version-win64.zip
msi_name=Velmora-$version-win64.msi
zip=$build_dir/$zip_name
msi=$build_dir/$msi_name

# The zip's folder carries the version too, so that two versions unpacked side by side stay
# apart and their zips differ. Hard links, and folders with their times and modes: the zip holds
# the deployed tree under another name.
folder=Velmora-$version
mkdir -p "$build_dir/zip-staging"
cp -al "$deploy" "$build_dir/zip-staging/$folder"
# Entries in a fixed order, with no extra fields (owner ids, extended times), times in UTC.
(cd "$build_dir/zip-staging" && find "$folder" | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$zip.part")
rm -rf "$build_dir/zip-staging"
mv "$zip.part" "$zip"
echo "windows: $zip ($(du -h "$zip" | cut -f1); unpacked $(du -sh "$deploy" | cut -f1))"

/usr/bin/python3 "$top/scripts/windows-installer.py" make "$deploy" "$version" "$msi"
echo "windows: $msi ($(du -h "$msi" | cut -f1); installer version $version)"

(cd "$build_dir" && sha256sum "$zip_name" "$msi_name") >"$sums.part"
mv "$sums.part" "$sums"
echo "windows: SHA-256 (in $sums):"
sed 's/^/windows:   /' "$sums"
echo "windows: built for $(sed -n 's/^VELMORA_SERVER_URL:STRING=//p' "$build_dir/CMakeCache.txt")"
