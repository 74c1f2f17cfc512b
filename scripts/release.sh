#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release artefacts of one commit into an output directory, the
# same bytes whenever and wherever it runs:
#
#   imgstrip-VERSION.tar.gz     the source: git archive of the commit, dated by it
#   imgstrip                    the Linux program (release build, static, stripped)
#   imgstrip_VERSION_ARCH.deb   the Debian package of it
#   imgstrip.exe                the 32-bit Windows program (stripped)
#   imgstrip-VERSION-win32.zip  imgstrip.exe and its documents (README.txt, the
#                               manual imgstrip.txt, LICENSE.txt)
#   SHA256SUMS                  of all of the above
#
# Everything is built from the source tarball, not from the work tree, with
# SOURCE_DATE_EPOCH set to the commit's time; the build flags keep build
# paths and link times out of the programs (CMakeLists.txt).
#
#   scripts/release.sh [--commit REV] [--out DIR] [--work DIR] [--without-windows]
#
#   --commit REV        the commit to release (default HEAD)
#   --out DIR           where the artefacts go (default dist/ at the top of
#                       the repository); earlier artefacts there are replaced
#   --work DIR          where the builds happen (default a temporary
#                       directory, removed at the end)
#   --without-windows   leave out imgstrip.exe and the zip (no mingw-w64)
#
# Needs git, gzip, cmake, make and a C++20 compiler; for Windows
# i686-w64-mingw32-g++ and windres; zip.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

commit=HEAD out=dist work= windows=yes
while [ $# -gt 0 ]; do
    case $1 in
        --commit) commit=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --without-windows) windows=; shift ;;
        *) echo "usage: scripts/release.sh [--commit REV] [--out DIR] [--work DIR] [--without-windows]" >&2; exit 2 ;;
    esac
done
problem() { echo "release: $*" >&2; exit 1; }

for tool in git gzip cmake make ${windows:+i686-w64-mingw32-g++ i686-w64-mingw32-windres zip}; do
    command -v "$tool" >/dev/null || problem "$tool is missing"
done
rev=$(git rev-parse --verify -q "$commit^{commit}") || problem "$commit is not a commit of this repository"

# Nothing of this machine or this moment may reach the artefacts.
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$rev")
umask 022
version=$(git show "$rev:CMakeLists.txt" | sed -n 's/^project(imgstrip VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || problem "no project version in CMakeLists.txt of $rev"

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/imgstrip* "$out/SHA256SUMS"
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
else
    rm -rf "$work"
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
fi
jobs=$(nproc 2>/dev/null || echo 2)
echo "== release of $(git log -1 --format='%h (%cd)' --date=iso-strict "$rev"), version $version, in $work"

# The source tarball, and the tree the builds use: git archive takes the
# commit's time for every member.
tarball=imgstrip-$version.tar.gz
git -c tar.umask=0022 archive --format=tar.gz --prefix="imgstrip-$version/" -o "$out/$tarball" "$rev"
tar -xzf "$out/$tarball" -C "$work"
src=$work/imgstrip-$version

# build PRESET DIR: configure the preset without tests, build, install stripped into DIR/stage.
build() {
    (cd "$src" && cmake --preset "$1" -B "$2" -DBUILD_TESTING=OFF >/dev/null)
    cmake --build "$2" -j "$jobs" >/dev/null
    cmake --install "$2" --prefix "$2/stage" --strip >/dev/null
}

echo "== Linux program and Debian package"
build release "$work/linux"
cp "$work/linux/stage/bin/imgstrip" "$out/imgstrip"
cpack --config "$work/linux/CPackConfig.cmake" -G DEB -B "$work/linux/package" >/dev/null
debs=("$work"/linux/package/imgstrip_*.deb)
[ -f "${debs[0]}" ] || problem "cpack made no imgstrip_*.deb"
cp "${debs[0]}" "$out/"

if [ -n "$windows" ]; then
    echo "== Windows program and zip"
    build win32 "$work/win32"
    cp "$work/win32/stage/imgstrip.exe" "$out/imgstrip.exe"
    # The zip made here rather than by cpack, whose members follow the order
    # of the directory: sorted names, the commit's time, no owners or other
    # extra fields (-X), no directory entries (-D).
    name=imgstrip-$version-win32
    mkdir "$work/zip" "$work/zip/$name"
    cp "$work/win32/stage/"* "$work/zip/$name/"
    (
        cd "$work/zip"
        find "$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
        find "$name" -type f | sort | zip -X -D -q -9 "$out/$name.zip" -@
    )
fi

(cd "$out" && sha256sum -- imgstrip* >SHA256SUMS)
echo "== $out/SHA256SUMS"
cat "$out/SHA256SUMS"
