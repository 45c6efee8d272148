#!/usr/bin/env bash
# Makes the Windows x86-64 cross kit: a minimal qtbase built with MinGW-w64 from Debian's own Qt
# source package, at the version of the host Qt, installed into a cache folder outside the clone.
# A kit made with the same version and the same configuration is reused.
#   scripts/windows-kit.sh            make the kit if it is missing, then print its folder
#   VELMORA_JOBS=N                    build with N jobs (default: the number of cores)
# Everything but the last line goes to stderr, so `kit=$(scripts/windows-kit.sh)` works.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VELMORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora}
# shellcheck source=jobs.sh
source "$top/scripts/jobs.sh"

say() { echo "windows-kit: $*" >&2; }
stage_no=0
stage() {
    stage_no=$((stage_no + 1))
    current_stage=$1
    say "[$stage_no/6] $1"
}
current_stage=start
current_log=
fail() {
    say "FAILED in stage '$current_stage'${current_log:+; its log: $current_log}"
    [ -n "$current_log" ] && [ -f "$current_log" ] && tail -n 30 "$current_log" >&2
    exit 1
}
trap fail ERR

stage "packages"
packages=(
    cmake ninja-build perl dpkg-dev xz-utils
    qt6-base-dev qt6-base-dev-tools
    g++-mingw-w64-x86-64-posix
)
bash "$top/scripts/install-packages.sh" "${packages[@]}"

# The kit must match the host Qt exactly: its moc, rcc and uic build the kit and the project.
qt_package=$(dpkg-query -W -f='${Version}' qt6-base-dev)
qt_version=${qt_package%%+*}
qt_version=${qt_version%%-*}
cxx=x86_64-w64-mingw32-g++-posix
cc=x86_64-w64-mingw32-gcc-posix
command -v "$cxx" >/dev/null

# The smallest qtbase the client and its unit tests need: Core, Gui, Widgets and Network with PNG
# and TLS through Windows' own Schannel (no OpenSSL to ship), the Windows platform plugin and the
# Vista style, and Test and Xml for the tests. The +dfsg source has no wintab, so no tablet events;
# DirectWrite 3 needs Direct2D, which is left out, so plain DirectWrite it is.
features=(
    -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DBUILD_WITH_PCH=OFF
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no
    -DFEATURE_ssl=ON -DFEATURE_openssl=OFF -DFEATURE_schannel=ON
    -DFEATURE_testlib=ON -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF
    -DFEATURE_xml=ON -DFEATURE_vulkan=OFF
    -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF
    -DFEATURE_png=ON -DFEATURE_system_png=OFF -DFEATURE_system_zlib=OFF
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=ON
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_fontconfig=OFF
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_style_windowsvista=ON
)
toolchain_text=$(
    cat <<EOF
# Made by the project's scripts/windows-kit.sh. The installed kit loads this file again, so it
# stays where the kit was built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
EOF
)
key=$(printf '%s\n%s\n%s\n%s\n' "$qt_package" "$("$cxx" -dumpfullversion)" \
    "${features[*]}" "$toolchain_text" | sha256sum | cut -c1-12)
kit_root=$cache/qt-$qt_version-mingw64-$key
kit=$kit_root/kit
toolchain=$kit_root/mingw64.cmake

if [ -f "$kit_root/complete" ]; then
    say "reusing the kit in $kit"
    echo "$kit"
    exit 0
fi

mkdir -p "$kit_root"
work=$kit_root/work
rm -rf "$work" "$kit"
mkdir -p "$work"
printf '%s\n' "$toolchain_text" >"$toolchain"

stage "Qt source package qt6-base $qt_package"
current_log=$work/source.log
# A private apt configuration with a deb-src twin of each of the machine's deb sources; the
# machine's own apt setup is not touched, and nothing of it is kept.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
{
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
} | sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' >"$apt_dir/sources.list"
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache::Archives=$apt_dir/archives"
    -o "Debug::NoLocking=1"
)
(
    cd "$work"
    apt-get "${apt_opts[@]}" update
    # Unpacking applies Debian's patch series, as Debian's own build does.
    apt-get "${apt_opts[@]}" source --only-source "qt6-base=$qt_package"
) >"$current_log" 2>&1
rm -rf "$apt_dir"
src=$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -n 1)
[ -n "$src" ] && [ -f "$src/CMakeLists.txt" ]
say "source in $src"

stage "configure"
current_log=$work/configure.log
cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$kit" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    "${features[@]}" >"$current_log" 2>&1

stage "build with $jobs jobs"
current_log=$work/build.log
# Ninja's own [done/total] lines, shown every 5 % so the log stays short.
cmake --build "$work/build" --parallel "$jobs" 2>&1 | tee "$current_log" |
    awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ {
            pct = int(100 * $2 / $3)
            if (pct >= next_pct) { print "windows-kit:   " $0 > "/dev/stderr"; next_pct = pct + 5 }
        }'

stage "install into $kit"
current_log=$work/install.log
cmake --install "$work/build" >"$current_log" 2>&1

stage "check"
current_log=$work/check.log
for f in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll \
    bin/Qt6Test.dll bin/Qt6Xml.dll plugins/platforms/qoffscreen.dll \
    plugins/platforms/qwindows.dll plugins/styles/qwindowsvistastyle.dll \
    plugins/tls/qschannelbackend.dll \
    lib/cmake/Qt6/qt.toolchain.cmake; do
    [ -f "$kit/$f" ] || { echo "missing $kit/$f" >"$current_log"; false; }
done
mv "$work"/*.log "$kit_root/" 2>/dev/null || true
rm -rf "$work"
touch "$kit_root/complete"
say "kit ready in $kit ($(du -sh "$kit" | cut -f1))"
echo "$kit"
