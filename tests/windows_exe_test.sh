#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program's header, read with the cross toolchain's binutils:
#
#   imports  it imports from KERNEL32.dll and msvcrt.dll alone
#   version  its version resource: the strings (UTF-16) carry the whole
#            version, the product name and the copyright line of LICENSE;
#            the fixed file and product version numbers after their
#            signature are the project's major, minor and patch
#
#   windows_exe_test.sh CHECK EXE OBJDUMP OBJCOPY VERSION FULL_VERSION LICENSE
#
# VERSION is the project's (1.0.0), FULL_VERSION the packages' (IMGSTRIP_VERSION).
set -euo pipefail
[ $# = 7 ] || { echo "usage: windows_exe_test.sh CHECK EXE OBJDUMP OBJCOPY VERSION FULL_VERSION LICENSE" >&2; exit 2; }
check=$1 exe=$2 objdump=$3 objcopy=$4 version=$5 full=$6 licence=$7
fail() { echo "FAIL: $*"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case $check in
    imports)
        imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
        [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || fail "imgstrip.exe imports: $imports"
        ;;
    version)
        "$objcopy" -O binary -j .rsrc "$exe" "$scratch/rsrc.bin" && [ -s "$scratch/rsrc.bin" ] ||
            fail "imgstrip.exe has no resource section"
        strings="|$(strings -el "$scratch/rsrc.bin" | tr '\n' '|')"
        for pair in "FileVersion|$full" "ProductVersion|$full" "ProductName|imgstrip" \
                    "LegalCopyright|$(grep -m 1 '^Copyright ' "$licence")"; do
            [[ $strings == *"|$pair|"* ]] || fail "imgstrip.exe: no ${pair/|/ } in its version resource"
        done
        le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
        IFS=. read -r major minor patch <<<"$version"
        numbers=$(le32 $((major << 16 | minor)))$(le32 $((patch << 16)))
        od -An -tx1 -v "$scratch/rsrc.bin" | tr -d ' \n' | grep -q "bd04effe00000100$numbers$numbers" ||
            fail "imgstrip.exe: the version resource's numbers are not $version"
        ;;
    *) echo "windows_exe_test.sh: no check $check" >&2; exit 2 ;;
esac
echo "$check: passed"
