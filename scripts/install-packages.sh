#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing (with sudo when not root); says
# nothing when all are there. Writes to stderr only, so callers can keep stdout for results.
#   scripts/install-packages.sh PACKAGE...
# When it cannot install them, it says which are missing and what to do, and fails.
set -euo pipefail

missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

say() { echo "install-packages: $*" >&2; }
give_up() {
    say "$1"
    say "missing: ${missing[*]}"
    say "install them as root with: apt-get install ${missing[*]}"
    say "then run this command again"
    exit 1
}

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null ||
        give_up "these Debian packages are missing, and installing them needs root (or sudo, which is not installed)"
    sudo=(sudo)
fi
say "installing: ${missing[*]}"
"${sudo[@]}" apt-get update >&2 ||
    give_up "apt-get update failed (see above): check the network and the apt sources in /etc/apt"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" >&2 ||
    give_up "apt-get install failed (see above)"
