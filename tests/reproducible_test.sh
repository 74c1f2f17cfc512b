#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/release.sh run twice on HEAD, in two scratch directories one after
# the other: every artefact must come out byte for byte the same. A
# difference is named, and diffoscope (where installed) shows it. The names,
# the packages' fields, the Windows program and the zip's README carry the
# version of HEAD;
# each Linux program has its package, the same but for the architecture,
# and lintian clean, one for each machine of cmake/linux-targets too.
#
#   tests/reproducible_test.sh WORK [OPTION]...
#
# WORK is emptied and used for both builds; the options go to both releases
# (such as --without-windows --without-cross). Exit status 1 at the first
# failure, whose message is the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mkdir -p "$1" && cd "$1" && pwd)  # absolute: release.sh runs elsewhere
shift
options=("$@")
fail() { echo "reproducible: $*"; exit 1; }

first=$work/first second=$work/second/elsewhere
rm -rf "$first" "$work/second"
echo "== release artefacts of HEAD, twice: $first, then $second"
scripts/release.sh "${options[@]}" --out "$first/dist" --work "$first/work"
sleep 1  # a later second, whatever the speed of the builds
scripts/release.sh "${options[@]}" --out "$second/dist" --work "$second/work"
version=$(scripts/release.sh --print-version)
sums=imgstrip-$version-SHA256SUMS
[ -f "$first/dist/$sums" ] || fail "no $sums"
if ! cmp -s "$first/dist/$sums" "$second/dist/$sums"; then
    for artefact in "$first"/dist/*; do
        name=$(basename "$artefact")
        [ "$name" != "$sums" ] || continue
        cmp -s "$artefact" "$second/dist/$name" && continue
        echo "reproducible: $name differs between the two builds"
        if command -v diffoscope >/dev/null; then
            diffoscope "$artefact" "$second/dist/$name" | head -n 60 || true
        fi
    done
    fail "the two builds differ (kept in $work)"
fi
echo "reproducible: $(wc -l <"$first/dist/$sums") artefacts, the same bytes in both builds"
# The version of HEAD in the names, the package and the Windows program.
grep -q " imgstrip-$version.tar.gz$" "$first/dist/$sums" || fail "no imgstrip-$version.tar.gz"
debs=("$first"/dist/imgstrip_"$version"_*.deb)
[ -f "${debs[0]}" ] || fail "no imgstrip_${version}_*.deb"
# One package per Linux program, for the architecture its name says,
# holding what the native one holds with the same fields, and lintian
# clean.
native=$first/dist/imgstrip_${version}_$(dpkg --print-architecture).deb
[ -f "$native" ] || fail "no $(basename "$native")"
# And one for each machine of cmake/linux-targets, unless left out.
if [[ " ${options[*]} " != *" --without-cross "* ]]; then
    for arch in $(scripts/linux-targets.sh arch); do
        [ -f "$first/dist/imgstrip_${version}_$arch.deb" ] || fail "no imgstrip_${version}_$arch.deb"
    done
fi
fields() { dpkg-deb -f "$1" | grep -v '^\(Architecture\|Installed-Size\):'; }
members() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }'; }
for deb in "${debs[@]}"; do
    name=$(basename "$deb") arch=${deb##*_} arch=${arch%.deb}
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name is not version $version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture $(dpkg-deb -f "$deb" Architecture)"
    [ -f "$first/dist/imgstrip-$version-linux-$arch" ] || fail "no imgstrip-$version-linux-$arch beside $name"
    [ "$(fields "$deb")" = "$(fields "$native")" ] || fail "$name: other fields than $(basename "$native")"
    [ "$(members "$deb")" = "$(members "$native")" ] || fail "$name: other members than $(basename "$native")"
    if command -v lintian >/dev/null; then
        findings=$(lintian --fail-on error,warning "$deb" 2>&1) ||
            fail "lintian fails $name: $(grep -vx 'running with root privileges is not recommended!' <<<"$findings")"
    fi
done
echo "reproducible: ${#debs[@]} packages ($(cd "$first/dist" && echo imgstrip_*.deb)), lintian clean"
# The Windows program, alone and in the zip, and the zip's README.
if [ -f "$first/dist/imgstrip-$version-win32.exe" ]; then
    exe=$first/dist/imgstrip-$version-win32.exe heading="imgstrip $version for Windows"
    strings -el "$exe" | grep -qx "$version" || fail "$(basename "$exe") names no version $version"
    mkdir "$first/zip"
    (cd "$first/zip" && cmake -E tar xf "$first/dist/imgstrip-$version-win32.zip")
    cmp -s "$exe" "$first/zip/imgstrip-$version-win32/imgstrip.exe" ||
        fail "the zip's imgstrip.exe is not $(basename "$exe")"
    [ "$(head -n 1 "$first/zip/imgstrip-$version-win32/README.txt" | tr -d '\r')" = "$heading" ] ||
        fail "the zip's README.txt is not headed $heading"
    echo "reproducible: $(basename "$exe") and the zip's README name $version"
fi
rm -rf "$first/work" "$second/work"
