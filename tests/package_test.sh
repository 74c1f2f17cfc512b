#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a build installs and packs, one check at a time:
#
#   install  cmake --install into a scratch prefix: the program, which runs;
#            the manual page as docs/imgstrip.1 with the version in its
#            header; the licence as a Debian copyright file; the recipes
#            of examples/ as they are, runnable, in share/doc/imgstrip/examples
#            (not the batch file); and not the lintian override
#   manual   groff finds nothing to warn about in docs/imgstrip.1, as the
#            Linux page or as the Windows one (-rwindows=1); at 80 columns
#            the footer of a snapshot's page reads whole, the page in the
#            source has no placeholder, and it points to nothing that is
#            not installed with it
#   deb      the Debian package CPack makes: its name, architecture and
#            maintainer, the files it holds (the recipes in
#            /usr/share/doc/imgstrip/examples among them), the licence in it, and the
#            version in its name, its Version field, the manual page's
#            header and the changelog's newest entry
#   lintian  the same package passes lintian --fail-on error,warning
#   zip      the Windows zip (of a win32 build tree): the program, its
#            three documents and the batch file examples/convert-all.bat,
#            which its README names, each line of which ends in CR LF; a manual
#            for Windows users, with nothing of Linux in it; and the
#            version in its name, its folder, the README's heading, the
#            manual's header and the program's version strings
#
# The version is the one the source is built as: its VERSION file (a
# source tarball), else its commit's (scripts/version.sh), else
# PROJECT~unknown.
#
#   package_test.sh [--require] CHECK BUILD_DIR SOURCE_DIR
#
# Exit status 77 (skipped) when a tool the check needs is missing, 1 with
# --require (CI's builds: IMGSTRIP_REQUIRE_TESTS).
set -euo pipefail
require=
[ "${1:-}" != --require ] || { require=yes; shift; }
[ $# = 3 ] || { echo "usage: package_test.sh [--require] CHECK BUILD_DIR SOURCE_DIR" >&2; exit 2; }
check=$1 build=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
skip() {
    [ -z "$require" ] || fail "$* (required here)"
    echo "SKIPPED: $*"
    exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copyright=$(grep -m 1 '^Copyright ' "$source/LICENSE")
if [ -f "$source/VERSION" ]; then
    version=$(head -n 1 "$source/VERSION")
elif [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$source" ]; then
    version=$(cd "$source" && scripts/version.sh)
else
    version=$(sed -n 's/^project(imgstrip VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")~unknown
fi
# The manual page as installed: docs/imgstrip.1 with the version in its header.
sed "/^\.TH /s/\"imgstrip\"/\"imgstrip $version\"/" "$source/docs/imgstrip.1" >"$scratch/imgstrip.1"
grep -q "^\.TH .*\"imgstrip $version\"" "$scratch/imgstrip.1" || fail "docs/imgstrip.1: no \"imgstrip\" in its .TH line"

# converts PROGRAM: the usage line with status 1, then the sample converted.
converts() {
    local out sample=$source/examples/sample.wbmp
    out=$("$1"; echo "/$?")
    [ "$out" = $'Usage: imgstrip input.wbmp output.scrn\r\n/1' ] || fail "$1 alone: $(printf %q "$out")"
    out=$("$1" "$sample" "$scratch/sample.scrn"; echo "/$?")
    [ "$out" = $'Done...\r\n/0' ] || fail "$1 on the sample: $(printf %q "$out")"
    tail -c +3 "$sample" | cmp -s - "$scratch/sample.scrn" || fail "$1 wrote a wrong screen image"
}
# licensed COPYRIGHT: a Debian copyright file in the machine-readable
# format whose licence text is that of LICENSE.
licensed() {
    [ "$(head -n 1 "$1")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$1 is not in the machine-readable format"
    grep -qx "Copyright: ${copyright#Copyright (c) }" "$1" || fail "$1 has not the copyright line of LICENSE"
    awk '{ line[NR] = $0 } /^License: Expat$/ { text = NR } END { for (i = text + 1; i <= NR; i++) print line[i] }' "$1" |
        sed 's/^ //; s/^\.$//' | cmp -s - <(sed -n '/^Permission/,$p' "$source/LICENSE") ||
        fail "$1: the licence text is not that of LICENSE"
}
# recipes DOCDIR: DOCDIR/examples holds the POSIX recipes of examples/, as
# they are and runnable, and nothing else.
recipes() {
    local name
    [ "$(ls "$1/examples" 2>/dev/null | tr '\n' ' ')" = "convert-all picture-to-wbmp screen-to-png " ] ||
        fail "$1/examples holds $(ls "$1/examples" 2>/dev/null | tr '\n' ' '), not the three recipes"
    for name in convert-all picture-to-wbmp screen-to-png; do
        [ -x "$1/examples/$name" ] && cmp -s "$1/examples/$name" "$source/examples/$name" ||
            fail "$1/examples/$name is not examples/$name, runnable"
    done
}
# deb: the Debian package of the build, made in the scratch directory.
deb() {
    command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing"
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >/dev/null
    deb=$(echo "$scratch"/package/imgstrip_*.deb)
    [ -f "$deb" ] || fail "cpack made no imgstrip_*.deb"
}

case $check in
    install)
        cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
        [ -x "$scratch/prefix/bin/imgstrip" ] || fail "no bin/imgstrip in the prefix"
        gzip -dc "$scratch/prefix/share/man/man1/imgstrip.1.gz" 2>/dev/null | cmp -s "$scratch/imgstrip.1" - ||
            fail "no share/man/man1/imgstrip.1.gz of docs/imgstrip.1, version $version, in the prefix"
        licensed "$scratch/prefix/share/doc/imgstrip/copyright"
        recipes "$scratch/prefix/share/doc/imgstrip"
        [ ! -e "$scratch/prefix/share/lintian" ] || fail "the lintian override is installed outside the Debian package"
        converts "$scratch/prefix/bin/imgstrip"
        ;;
    manual)
        command -v groff >/dev/null || skip "groff is missing"
        for windows in 0 1; do
            warnings=$(groff -ww -z -man -rwindows=$windows "$source/docs/imgstrip.1" 2>&1)
            [ -z "$warnings" ] || fail "groff -rwindows=$windows on docs/imgstrip.1: $warnings"
        done
        # As man shows it at 80 columns, the page as built for the longest
        # kind of version and the page in the source: the footer whole, and
        # nothing left to fill in.
        long=1.0.0~git20261212234715.0123456789ab
        footer=$(sed "/^\.TH /s/\"imgstrip\"/\"imgstrip $long\"/" "$source/docs/imgstrip.1" |
                 groff -man -Tascii -P-cbou -rLL=80n | grep -v '^$' | tail -n 1)
        [[ $footer =~ ^"imgstrip $long"\ +IMGSTRIP\(1\)$ ]] || fail "the footer at 80 columns reads $footer"
        ! grep -q '@[A-Z_]*@' "$source/docs/imgstrip.1" || fail "docs/imgstrip.1 has a placeholder, shown by man ./docs/imgstrip.1"
        # The page sends its reader only to what is installed with it, never
        # to the source tree (docs/, the README.md, reference.md).
        for windows in 0 1; do
            elsewhere=$(groff -man -Tascii -P-cbou -rwindows=$windows "$source/docs/imgstrip.1" | grep -n -E 'docs/|\.md\b' || true)
            [ -z "$elsewhere" ] || fail "the page (-rwindows=$windows) points into the source tree: $elsewhere"
        done
        ;;
    deb)
        deb
        name=$(basename "$deb")
        [ "$(dpkg-deb -f "$deb" Package Architecture | tr '\n' ' ')" = "Package: imgstrip Architecture: $(dpkg --print-architecture) " ] ||
            fail "$name: wrong name or architecture"
        dpkg-deb -x "$deb" "$scratch/unpacked"
        for file in usr/bin/imgstrip usr/share/man/man1/imgstrip.1.gz usr/share/doc/imgstrip/copyright \
                    usr/share/doc/imgstrip/changelog.gz usr/share/lintian/overrides/imgstrip; do
            [ -f "$scratch/unpacked/$file" ] || fail "$name holds no $file"
        done
        licensed "$scratch/unpacked/usr/share/doc/imgstrip/copyright"
        recipes "$scratch/unpacked/usr/share/doc/imgstrip"
        # One version everywhere.
        [ "$name" = "imgstrip_${version}_$(dpkg --print-architecture).deb" ] || fail "$name is not of version $version"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: Version $(dpkg-deb -f "$deb" Version), not $version"
        gzip -dc "$scratch/unpacked/usr/share/man/man1/imgstrip.1.gz" | cmp -s "$scratch/imgstrip.1" - ||
            fail "$name: the manual page is not docs/imgstrip.1 of version $version"
        newest=$(gzip -dc "$scratch/unpacked/usr/share/doc/imgstrip/changelog.gz" | head -n 1)
        [[ $newest == "imgstrip ($version) "* ]] || fail "$name: the changelog's newest entry is $newest"
        [ "$(dpkg-deb -f "$deb" Maintainer)" = "$(sed -n 's/^IMGSTRIP_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")" ] ||
            fail "$name: the Maintainer field is not IMGSTRIP_MAINTAINER"
        ;;
    lintian)
        command -v lintian >/dev/null || skip "lintian is missing"
        deb
        # As root lintian warns on standard error that it is root; that line is dropped.
        echo "lintian --fail-on error,warning $(basename "$deb")"
        status=0
        findings=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
        grep -vx 'running with root privileges is not recommended!' <<<"$findings" || true
        [ $status = 0 ] || fail "lintian fails the package ($status)"
        ;;
    zip)
        cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null
        zip=$scratch/package/imgstrip-$version-win32.zip
        [ -f "$zip" ] || fail "cpack made no $(basename "$zip"): $(ls "$scratch/package")"
        listing=$(cmake -E tar tf "$zip")
        for name in imgstrip.exe README.txt imgstrip.txt LICENSE.txt convert-all.bat; do
            grep -qx "imgstrip-$version-win32/$name" <<<"$listing" || fail "$(basename "$zip") holds no $name"
        done
        # Its documents are read on Windows, offline: every line ends in CR LF.
        mkdir "$scratch/unzipped"
        (cd "$scratch/unzipped" && cmake -E tar xf "$zip")
        for text in "$scratch"/unzipped/*/*.txt "$scratch"/unzipped/*/*.bat; do
            [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || fail "$(basename "$text") has lines not ended by CR LF"
        done
        # One version everywhere: the README's heading, underlined to its
        # length, the manual's header and footer, the program's strings.
        folder=$scratch/unzipped/imgstrip-$version-win32
        tr -d '\r' <"$folder/convert-all.bat" | cmp -s - "$source/examples/convert-all.bat" ||
            fail "convert-all.bat is not examples/convert-all.bat"
        grep -q '^    convert-all\.bat ' "$folder/README.txt" || fail "README.txt does not name convert-all.bat"
        heading="imgstrip $version for Windows"
        [ "$(head -n 2 "$folder/README.txt" | tr -d '\r')" = "$heading"$'\n'"${heading//?/=}" ] ||
            fail "README.txt is not headed $heading: $(head -n 2 "$folder/README.txt")"
        [ "$(grep -c "^imgstrip $version  .*IMGSTRIP(1)" "$folder/imgstrip.txt")" = 1 ] ||
            fail "imgstrip.txt has no footer of version $version"
        strings -el "$folder/imgstrip.exe" | grep -qx "$version" || fail "imgstrip.exe has no version string $version"
        manual=$(echo "$scratch"/unzipped/*/imgstrip.txt)
        grep -q 'Wrong x size!' "$manual" && grep -q 'imgstrip.exe' "$manual" ||
            fail "imgstrip.txt is not the manual for Windows"
        linux=$(grep -n -i -E 'linux|flock|sigpipe|sigxfsz|/dev/|/proc|loop device|fifo|errno|ulimit|netpbm|pbmtowbmp' "$manual" || true)
        [ -z "$linux" ] || fail "imgstrip.txt speaks of Linux: $linux"
        ;;
    *) echo "package_test.sh: no check $check" >&2; exit 2 ;;
esac
echo "$check: passed"
