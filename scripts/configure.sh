# Sourced by the scripts that configure a tree with CMake.

# The service's address from VELMORA_SERVER_URL, in $server_url; unset, the cached address goes,
# and the project's default holds.
if [ -n "${VELMORA_SERVER_URL+set}" ]; then
    server_url=(-DVELMORA_SERVER_URL="$VELMORA_SERVER_URL")
else
    server_url=(-UVELMORA_SERVER_URL)
fi

# fresh_unless_kit TREE QT6_DIR: $fresh is (--fresh) when TREE was configured with another Qt
# than the one at QT6_DIR, and empty otherwise. CMake takes a toolchain only when it first
# configures a tree, so a tree made with an earlier kit would go on building against that one.
fresh_unless_kit() {
    fresh=()
    if [ -f "$1/CMakeCache.txt" ] && ! grep -qxF "Qt6_DIR:PATH=$2" "$1/CMakeCache.txt"; then
        fresh=(--fresh)
    fi
}
