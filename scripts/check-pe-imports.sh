#!/usr/bin/env bash
# Checks a deployed Windows folder the way the Windows loader would: every DLL that any program,
# library or plugin in it imports must be in the folder itself or be part of Windows. Fails
# naming each PE file and the DLL it would not find.
#   scripts/check-pe-imports.sh FOLDER
set -euo pipefail

folder=${1:?usage: check-pe-imports.sh FOLDER}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# What every Windows 10 and 11 installation has in System32 (lower case). The api-ms-win-*
# names are API sets, resolved by the loader itself.
system_dlls=" $(echo advapi32.dll authz.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll \
    d2d1.dll d3d11.dll d3d9.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll imm32.dll \
    iphlpapi.dll kernel32.dll mpr.dll msvcrt.dll netapi32.dll ntdll.dll ole32.dll oleaut32.dll \
    secur32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll userenv.dll \
    uxtheme.dll version.dll winhttp.dll winmm.dll winspool.drv ws2_32.dll wtsapi32.dll) "

mapfile -t pe_files < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort)
if [ ${#pe_files[@]} -eq 0 ]; then
    echo "check-pe-imports: no .exe or .dll in $folder" >&2
    exit 1
fi

# Names of the DLLs shipped in the folder's top level, where the loader looks first.
shipped=" "
for f in "$folder"/*; do
    case ${f,,} in *.dll) shipped+="$(basename "${f,,}") " ;; esac
done

missing=0
for pe in "${pe_files[@]}"; do
    if ! dump=$("$objdump" -p "$pe"); then
        echo "check-pe-imports: $objdump cannot read $pe" >&2
        exit 1
    fi
    while read -r dll; do
        name=${dll,,}
        case $name in api-ms-win-* | ext-ms-win-*) continue ;; esac
        [[ $shipped == *" $name "* || $system_dlls == *" $name "* ]] && continue
        echo "check-pe-imports: ${pe#"$folder"/} needs $dll, which is neither shipped nor part of Windows" >&2
        missing=1
    done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
done
[ "$missing" -eq 0 ] || exit 1
echo "check-pe-imports: ${#pe_files[@]} PE files in $folder, every import found"
