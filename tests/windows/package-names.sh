#!/usr/bin/env bash
# The Windows packages are named for what they are. In the folder scripts/windows.sh packed, the
# only packages are Velmora-VERSION-win64.zip and Velmora-VERSION-win64.msi for the project's
# VERSION (none of an earlier build, of this version or another); SHA256SUMS lists exactly these
# two, with their sums; the zip holds everything inside the folder Velmora-VERSION/, and the
# installer carries VERSION.
#   package-names.sh BUILD_WINDOWS VERSION
set -euo pipefail

packages=$1
version=$2
zip=Velmora-$version-win64.zip
msi=Velmora-$version-win64.msi
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[ -f "$packages/SHA256SUMS" ] || { echo "FAIL: no packages in $packages; run scripts/windows.sh"; exit 1; }
want=$(printf '%s\n' "$zip" "$msi" | LC_ALL=C sort)
found=$(cd "$packages" && find . -maxdepth 1 -type f \( -iname '*.zip' -o -iname '*.msi' \) |
    sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$want" ] || fail "the packages in $packages are"$'\n'"$found"$'\n'"not"$'\n'"$want"

listed=$(awk '{ print $2 }' "$packages/SHA256SUMS" | LC_ALL=C sort)
[ "$listed" = "$want" ] || fail "SHA256SUMS lists"$'\n'"$listed"$'\n'"not"$'\n'"$want"
if ! checked=$(cd "$packages" && sha256sum --strict -c SHA256SUMS 2>&1); then
    fail "SHA256SUMS does not match the packages:"$'\n'"$checked"
fi

if entries=$(unzip -Z1 "$packages/$zip" 2>&1); then
    outside=$(grep -v "^Velmora-$version/" <<<"$entries" || true)
    [ -z "$outside" ] || fail "$zip holds entries outside Velmora-$version/:"$'\n'"$outside"
    grep -qx "Velmora-$version/Velmora.exe" <<<"$entries" ||
        fail "$zip holds no Velmora-$version/Velmora.exe"
else
    fail "cannot list $zip: $entries"
fi

if properties=$(msiinfo export "$packages/$msi" Property 2>&1); then
    grep -qx "ProductVersion"$'\t'"$version" <<<"${properties//$'\r'/}" ||
        fail "$msi does not carry ProductVersion $version"
else
    fail "cannot read $msi: $properties"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package-names: $zip and $msi, listed in SHA256SUMS and matching it"
