#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release artefacts of one commit into an output directory, the
# same bytes whenever and wherever it runs:
#
#   imgstrip-VERSION.tar.gz     the source: git archive of the commit, dated by it,
#                               with a file VERSION that holds its version
#   imgstrip-VERSION-linux-ARCH the Linux program for each ARCH (release
#                               build, static, stripped): the machine that
#                               builds (amd64), and those of
#                               cmake/linux-targets, cross-compiled
#   imgstrip_VERSION_ARCH.deb   the Debian package of each
#   imgstrip-VERSION-win32.exe  the 32-bit Windows program (stripped)
#   imgstrip-VERSION-win32.zip  the program, as imgstrip.exe, its documents
#                               (README.txt, the manual imgstrip.txt, LICENSE.txt)
#                               and the folder recipe convert-all.bat
#   imgstrip-VERSION-SHA256SUMS the checksums of all of the above
#
# VERSION is the one scripts/version.sh gives the commit, the rule the CMake
# configure follows too: the project's version (CMakeLists.txt) for the
# commit tagged vVERSION, VERSION~SUFFIX for one tagged vVERSION-SUFFIX, and
# for any other commit VERSION+gitTIME.HASH after the tag vVERSION,
# VERSION~gitTIME.HASH before it. Every file has it in its name, so that the
# releases of several commits can share one output directory, each with
# its own checksums.
#
# Everything is built from the source tarball, not from the work tree, with
# SOURCE_DATE_EPOCH set to the commit's time; the build flags keep build
# paths and link times out of the programs (CMakeLists.txt).
#
#   scripts/release.sh [--commit REV] [--out DIR] [--work DIR] [--without-windows] [--without-cross]
#                      [--print-version]
#
#   --commit REV        the commit to release (default HEAD)
#   --out DIR           where the artefacts go (default dist/ at the top of
#                       the repository); files of these names there are
#                       replaced, nothing else
#   --work DIR          where the builds happen, kept afterwards: a new or an
#                       empty directory (default a temporary directory,
#                       removed at the end)
#   --without-windows   leave out the Windows program and zip (no mingw-w64)
#   --without-cross     leave out the Linux builds for other machines (no
#                       cross compilers)
#   --print-version     only print the version the commit releases as
#
# Relative paths are taken from the current directory. Needs git, gzip,
# cmake, make and a C++20 compiler; Debian's cross compilers TRIPLET-g++
# for the machines of cmake/linux-targets; for Windows i686-w64-mingw32-g++
# and windres; zip.
set -euo pipefail
usage="usage: scripts/release.sh [--commit REV] [--out DIR] [--work DIR] [--without-windows] [--without-cross] [--print-version]"
problem() { echo "release: $*" >&2; exit 1; }

commit=HEAD out= work= windows=yes cross=yes print_version=
while [ $# -gt 0 ]; do
    case $1 in
        --commit|--out|--work) [ $# -ge 2 ] && [ -n "$2" ] || { echo "$usage" >&2; exit 2; } ;;&
        --commit) commit=$2; shift 2 ;;
        --out) out=$(realpath -m -- "$2"); shift 2 ;;
        --work) work=$(realpath -m -- "$2"); shift 2 ;;
        --without-windows) windows=; shift ;;
        --without-cross) cross=; shift ;;
        --print-version) print_version=yes; shift ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
cd "$(dirname "$0")/.."
out=${out:-$PWD/dist}

tools=(git)
if [ -z "$print_version" ]; then
    tools+=(gzip cmake make dpkg)
    [ -z "$cross" ] || tools+=($(scripts/linux-targets.sh triplet | sed 's/$/-g++/'))
    [ -z "$windows" ] || tools+=(i686-w64-mingw32-g++ i686-w64-mingw32-windres zip)
fi
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || problem "$tool is missing"
done
rev=$(git rev-parse --verify -q "$commit^{commit}") || problem "$commit is not a commit of this repository"

# Nothing of this machine or this moment may reach the artefacts.
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$rev")
umask 022

# The version: scripts/version.sh, the rule the CMake configure follows too.
version=$(scripts/version.sh "$rev" 2>&1) || problem "${version#version: }"
if [ -n "$print_version" ]; then
    echo "$version"
    exit 0
fi
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "release: warning: the work tree has changes that are not committed; they are not in the release of ${rev:0:12}" >&2
fi

# The work directory is the script's own: it deletes nothing it did not make.
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
elif [ -e "$work" ] && { [ ! -d "$work" ] || [ -n "$(ls -A "$work")" ]; }; then
    problem "--work $work is not empty; give a new or an empty directory"
else
    mkdir -p "$work"
fi
[ ! -f "$out" ] || problem "--out $out is a file"
jobs=$(nproc 2>/dev/null || echo 2)
echo "== release of $(git log -1 --format='%h (%cd)' --date=iso-strict "$rev"), version $version, in $work"

# The artefacts are made in $dist, and go to the output directory at the end.
dist=$work/dist
mkdir "$dist"

# The source tarball, and the tree the builds use: git archive takes the
# commit's time for every member. Its VERSION file tells the configure the
# version, as there is no git to ask.
tarball=imgstrip-$version.tar.gz
git -c tar.umask=0022 archive --format=tar.gz --prefix="imgstrip-$version/" \
    --add-virtual-file="imgstrip-$version/VERSION:$version"$'\n' -o "$dist/$tarball" "$rev"
tar -xzf "$dist/$tarball" -C "$work"
src=$work/imgstrip-$version

# build PRESET DIR: configure the preset without tests, build, install stripped into DIR/stage.
build() {
    (cd "$src" && cmake --preset "$1" -B "$2" -DBUILD_TESTING=OFF >/dev/null)
    cmake --build "$2" -j "$jobs" >/dev/null
    cmake --install "$2" --prefix "$2/stage" --strip >/dev/null
}

# The Linux builds: Debian architecture and preset, this machine's first,
# then the other machines of the commit's own cmake/linux-targets.
native=$(dpkg --print-architecture)
linux=("$native release")
if [ -n "$cross" ]; then
    for arch in $("$src/scripts/linux-targets.sh" arch); do
        [ "$arch" = "$native" ] || linux+=("$arch linux-$arch")
    done
fi
for pair in "${linux[@]}"; do
    read -r arch preset <<<"$pair"
    echo "== Linux program and Debian package for $arch"
    build "$preset" "$work/linux-$arch"
    cp "$work/linux-$arch/stage/bin/imgstrip" "$dist/imgstrip-$version-linux-$arch"
    cpack --config "$work/linux-$arch/CPackConfig.cmake" -G DEB -B "$work/linux-$arch/package" >/dev/null
    deb=$work/linux-$arch/package/imgstrip_${version}_$arch.deb
    [ -f "$deb" ] || problem "cpack made no $(basename "$deb")"
    cp "$deb" "$dist/"
done

if [ -n "$windows" ]; then
    echo "== Windows program and zip"
    build win32 "$work/win32"
    cp "$work/win32/stage/imgstrip.exe" "$dist/imgstrip-$version-win32.exe"
    # The zip made here rather than by cpack, whose members follow the order
    # of the directory: sorted names, the commit's time, no owners or other
    # extra fields (-X), no directory entries (-D).
    name=imgstrip-$version-win32
    mkdir "$work/zip" "$work/zip/$name"
    cp "$work/win32/stage/"* "$work/zip/$name/"
    (
        cd "$work/zip"
        find "$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
        find "$name" -type f | sort | zip -X -D -q -9 "$dist/$name.zip" -@
    )
fi

# Into the output directory: these files and their checksums replace
# files of the same names, and nothing else there is touched.
sums=imgstrip-$version-SHA256SUMS
(cd "$dist" && sha256sum -- * >"$work/$sums" && mv -- "$work/$sums" .)
mkdir -p "$out"
for artefact in "$dist"/*; do
    name=$(basename "$artefact")
    [ ! -d "$out/$name" ] || problem "$out/$name is a directory: nothing written to $out"
done
for artefact in "$dist"/*; do
    name=$(basename "$artefact")
    cp -- "$artefact" "$out/.$name.$$"
    mv -f -T -- "$out/.$name.$$" "$out/$name"
done
echo "== $out/$sums"
cat "$out/$sums"
