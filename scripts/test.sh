#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds imgstrip and runs every test: the optimised build with the tests
# (the dev preset), then the build with AddressSanitizer and
# UndefinedBehaviorSanitizer (debug), and the parts below.
#
# BUILD_ROOT (default: build) is where the build trees go, one per preset.
# FUZZ_SECONDS (default: 60) is how long each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- The packages the tests use (scripts/packages)
# As root on Debian the missing ones are installed first, waiting for the
# lock while another installation runs. Otherwise the compiler, CMake, make
# and GoogleTest must be there: without them the script names the missing
# packages and the line that installs them, and stops. Any other missing
# tool skips its part below, visibly (in CI, CI=true, it fails instead).
mapfile -t packages < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' scripts/packages)
missing_packages() {
    local package
    for package in "${packages[@]}"; do
        [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" = "ii " ] || echo "$package"
    done
}
# patiently COMMAND...: COMMAND, run again every 10 s for up to 10 minutes
# while it fails on a lock that another apt or dpkg holds.
patiently() {
    local tries=60 output
    until output=$("$@" 2>&1); do
        if ! grep -qi 'lock' <<<"$output" || [ $((tries -= 1)) = 0 ]; then
            echo "$output"
            return 1
        fi
        echo "($1 waits for another installation's lock)"
        sleep 10
    done
}
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null && command -v dpkg-query >/dev/null; then
    mapfile -t missing < <(missing_packages)
    if [ ${#missing[@]} = 0 ]; then
        echo "== packages: the ${#packages[@]} packages the tests use are installed"
    else
        echo "== packages: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
            patiently dpkg --add-architecture i386
        fi
        patiently apt-get -o DPkg::Lock::Timeout=600 update -qq
        patiently apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
        echo "packages: ${#missing[@]} installed"
    fi
else
    lacking=()
    command -v c++ >/dev/null || command -v g++ >/dev/null || lacking+=("a C++ compiler")
    command -v cmake >/dev/null || lacking+=(CMake)
    command -v make >/dev/null || lacking+=(make)
    if [ ${#lacking[@]} = 0 ] &&
       ! echo '#include <gtest/gtest.h>' | "$(command -v c++ || command -v g++)" -std=c++20 -fsyntax-only -x c++ - 2>/dev/null; then
        lacking+=(GoogleTest)
    fi
    if [ ${#lacking[@]} != 0 ]; then
        echo "The tests need $(IFS=,; echo "${lacking[*]}" | sed 's/,/, /g'), which this machine lacks."
        if command -v dpkg-query >/dev/null; then
            mapfile -t missing < <(missing_packages)
            add_i386=
            if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
                add_i386="sudo dpkg --add-architecture i386 && "
            fi
            echo "Missing Debian packages the tests use (scripts/packages): ${missing[*]}"
            echo "Install them with this line, or run scripts/test.sh as root, which installs them itself:"
            echo "    ${add_i386}sudo apt-get update && sudo apt-get install --no-install-recommends ${missing[*]}"
        else
            echo "Install them with the system's package manager (Debian's names are in scripts/packages)."
        fi
        exit 1
    fi
fi

root=${BUILD_ROOT:-build}
mkdir -p "$root"
root=$(cd "$root" && pwd)  # absolute: cppcheck misreads a compile database given by a relative path
jobs=$(nproc 2>/dev/null || echo 2)

# In CI a missing GoogleTest fails the configure step; elsewhere the build
# goes on without the tests, saying so in one line.
require_tests=()
[ "${CI:-}" != true ] || require_tests=(-DIMGSTRIP_REQUIRE_TESTS=ON)

native() {
    local preset=$1 dir=$root/$1
    echo "== $preset build, in $dir"
    local output
    output=$(cmake --preset "$preset" -B "$dir" "${require_tests[@]}" 2>&1) || { echo "$output"; exit 1; }
    grep -F GoogleTest <<<"$output" || true
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure -LE slow
}

# The README's first command: the release preset builds the program alone,
# with no test, and converts the sample.
echo "== release build (the program alone), in $root/release"
cmake --preset release -B "$root/release" >/dev/null
cmake --build "$root/release" -j "$jobs"
[ "$(ctest --test-dir "$root/release" -N | sed -n 's/^Total Tests: //p')" = 0 ] ||
    { echo "release: the release preset builds tests"; exit 1; }
"$root/release/imgstrip" examples/sample.wbmp "$root/release/sample.scrn" >/dev/null &&
    tail -c +3 examples/sample.wbmp | cmp -s - "$root/release/sample.scrn" ||
    { echo "release: the sample does not convert"; exit 1; }

native dev
native debug

# ---- Windows build under wine
# The win32 preset cross-built and its imports checked, then its unit tests
# and the black-box cases against imgstrip.exe run under wine (in one wine
# prefix made first: its first start takes seconds and talks on stderr),
# then the release zip. The version resource of imgstrip.exe is checked too.
# Without the tools the suite is skipped, except in CI.
(
    problem() { echo "windows: $*"; exit 1; }
    if ! command -v i686-w64-mingw32-g++ >/dev/null || ! command -v wine >/dev/null; then
        [ "${CI:-}" != true ] || problem "i686-w64-mingw32-g++ and wine are needed in CI"
        echo "SKIP: the Windows suite (needs i686-w64-mingw32-g++ and wine)"
        exit 0
    fi
    win=$root/win32 tests=$root/wine
    echo "== win32 build, in $win"
    cmake --preset win32 -B "$win" >/dev/null
    cmake --build "$win" -j "$jobs"
    exe=$(cd "$win" && pwd)/imgstrip.exe
    imports=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
    [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || problem "imgstrip.exe imports: $imports"

    # The version resource: its strings (UTF-16) in the resource section, the
    # whole version (IMGSTRIP_VERSION), and the fixed file and product version
    # numbers after their signature, the project's major, minor and patch.
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
    full=$(sed -n 's/^IMGSTRIP_VERSION:STRING=//p' "$win/CMakeCache.txt")
    i686-w64-mingw32-objcopy -O binary -j .rsrc "$exe" "$win/rsrc.bin" && [ -s "$win/rsrc.bin" ] ||
        problem "imgstrip.exe has no resource section"
    strings="|$(strings -el "$win/rsrc.bin" | tr '\n' '|')"
    for pair in "FileVersion|$full" "ProductVersion|$full" "ProductName|imgstrip" \
                "LegalCopyright|$(grep -m 1 '^Copyright ' LICENSE)"; do
        [[ $strings == *"|$pair|"* ]] || problem "imgstrip.exe: no ${pair/|/ } in its version resource"
    done
    le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
    IFS=. read -r major minor patch <<<"$version"
    numbers=$(le32 $((major << 16 | minor)))$(le32 $((patch << 16)))
    od -An -tx1 -v "$win/rsrc.bin" | tr -d ' \n' | grep -q "bd04effe00000100$numbers$numbers" ||
        problem "imgstrip.exe: the version resource's numbers are not $version"

    echo "== unit tests and black-box cases under wine, in $win and $tests"
    rm -rf "$tests/prefix"
    mkdir -p "$tests/prefix"
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    WINEPREFIX=$(cd "$tests/prefix" && pwd)
    trap 'wineserver -k 2>/dev/null || true' EXIT
    wineboot -i >/dev/null 2>&1 || problem "wineboot could not make a wine prefix"
    # One wine program keeps running through this part (until the subshell
    # ends and its input with it), so that the wine server never shuts down
    # between two tests: one that does can take a program starting just then
    # down with it ("recvmsg: Connection reset by peer"). A server made to
    # persist instead keeps wine's own services alive, and they hold on to
    # the output pipe of whichever test started them.
    exec {keeper}> >(wine cmd /c pause >/dev/null 2>&1)
    ctest --test-dir "$win" -j "$jobs" --output-on-failure
    cmake --preset dev -B "$tests" -DIMGSTRIP_WINE_PROGRAM="$exe" >/dev/null
    cmake --build "$tests" -j "$jobs" --target blackbox_tests
    ctest --test-dir "$tests" -j "$jobs" -L wine --output-on-failure

    rm -rf "$win/package"
    cpack --config "$win/CPackConfig.cmake" -B "$win/package" >/dev/null
    zip=$(echo "$win"/package/imgstrip-*-win32.zip)
    [ -f "$zip" ] || problem "cpack made no imgstrip-*-win32.zip"
    listing=$(cmake -E tar tf "$zip")
    for name in imgstrip.exe README.txt imgstrip.txt LICENSE.txt; do
        grep -qx "imgstrip-[^/]*-win32/$name" <<<"$listing" || problem "$(basename "$zip") holds no $name"
    done
    # Its documents are read on Windows, offline: every line ends in CR LF.
    rm -rf "$win/unzipped"
    mkdir "$win/unzipped"
    (cd "$win/unzipped" && cmake -E tar xf "$zip")
    for text in "$win"/unzipped/*/*.txt; do
        [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || problem "$(basename "$text") has lines not ended by CR LF"
    done
    echo "windows: passed, $zip"
)

# ---- Linux builds for other machines
# The presets linux-i386, linux-arm64 and linux-armhf cross-built with
# Debian's cross compilers (cmake/linux-cross.cmake), each checked to be a
# static program of its machine; then the black-box cases (the native
# driver, the foreign program) against each: the i386 program natively, the
# ARM ones under qemu-user as the runner. A case that qemu-user cannot serve
# is skipped and says why. The 3 GiB input runs against the two 32-bit
# programs, whose file offsets are 32 bits unless the build asks otherwise.
# Without the cross compilers and qemu-user-static the part is skipped,
# except in CI.
(
    problem() { echo "cross: $*"; exit 1; }
    # Debian architecture, GNU triple, machine as readelf names it, runner (- for none)
    targets=("i386 i686-linux-gnu Intel_80386 -"
             "arm64 aarch64-linux-gnu AArch64 qemu-aarch64-static"
             "armhf arm-linux-gnueabihf ARM qemu-arm-static")
    lacking=()
    for target in "${targets[@]}"; do
        read -r arch triple machine runner <<<"$target"
        command -v "$triple-g++" >/dev/null || lacking+=("$triple-g++")
        [ "$runner" = - ] || command -v "$runner" >/dev/null || lacking+=("$runner")
    done
    if [ ${#lacking[@]} != 0 ]; then
        [ "${CI:-}" != true ] || problem "${lacking[*]} needed in CI"
        echo "SKIP: the Linux builds for i386, arm64 and armhf (needs ${lacking[*]})"
        exit 0
    fi
    blackbox=$root/dev/tests/blackbox_tests
    [ -x "$blackbox" ] || problem "no $blackbox"
    for target in "${targets[@]}"; do
        read -r arch triple machine runner <<<"$target"
        dir=$root/linux-$arch
        echo "== linux-$arch build, in $dir"
        cmake --preset "linux-$arch" -B "$dir" >/dev/null
        cmake --build "$dir" -j "$jobs"
        program=$dir/imgstrip
        readelf -h "$program" | grep -q "Machine:[[:space:]]*${machine//_/ }\$" || problem "$program is not for $machine"
        ! readelf -l "$program" | grep -q INTERP || problem "$program is not static"

        runner_options=()
        [ "$runner" = - ] || runner_options=(--runner "$runner")
        echo "== black-box cases against the $arch program${runner_options[1]:+ under ${runner_options[1]}}"
        status=0
        "$blackbox" --program "$program" "${runner_options[@]}" >"$dir/blackbox.log" 2>&1 || status=$?
        # Each skipped case with its reason: the line after "Skipped".
        awk '/: Skipped$/ { getline why } /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print "  skipped " $4 ": " why }' "$dir/blackbox.log"
        counts=$(sed -n 's/^\[  \(PASSED\|SKIPPED\|FAILED\) *\] \([0-9]*\) tests\?[.,].*/\2 \1/p' "$dir/blackbox.log" | tr 'A-Z\n' 'a-z ' | sed 's/ $//; s/ \([0-9]\)/, \1/g')
        if [ $status != 0 ]; then
            grep -B 20 '^\[  FAILED  \] .* ms)$' "$dir/blackbox.log" || tail -n 40 "$dir/blackbox.log"
            problem "black-box cases against the $arch program: $counts"
        fi
        echo "cross $arch: $counts"
        if [ "$arch" != arm64 ]; then
            status=0
            bash tests/large_input_test.sh "$program" "$dir" "${runner#-}" || status=$?
            [ $status = 0 ] || [ $status = 77 ] || problem "the 3 GiB input against the $arch program"
        fi
    done
    echo "cross: passed"
)

# ---- Slow tests (the optimised build only)
# A 3 GiB input converted in full; skipped, visibly, without 3.3 GiB free.
echo "== slow tests, in $root/dev"
ctest --test-dir "$root/dev" -L slow --output-on-failure

# ---- Install, man page and packages
# The release build installed into a scratch prefix, the manual page checked
# by groff, the Debian package's contents checked and the package checked by
# lintian, and as root the package installed, run and removed.
(
    echo "== install, man page and package"
    release=$root/dev sample=$PWD/examples/sample.wbmp
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    problem() { echo "install: $*"; exit 1; }
    # converts PROGRAM: the usage line with status 1, then the sample converted.
    converts() {
        local out
        out=$("$1"; echo "/$?")
        [ "$out" = $'Usage: imgstrip input.wbmp output.scrn\r\n/1' ] || problem "$1 alone: $(printf %q "$out")"
        out=$("$1" "$sample" "$scratch/sample.scrn"; echo "/$?")
        [ "$out" = $'Done...\r\n/0' ] || problem "$1 on the sample: $(printf %q "$out")"
        tail -c +3 "$sample" | cmp -s - "$scratch/sample.scrn" || problem "$1 wrote a wrong screen image"
    }
    # licensed COPYRIGHT: a Debian copyright file in the machine-readable
    # format whose licence text is that of LICENSE.
    licensed() {
        [ "$(head -n 1 "$1")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
            problem "$1 is not in the machine-readable format"
        grep -qx "Copyright: ${copyright#Copyright (c) }" "$1" || problem "$1 has not the copyright line of LICENSE"
        awk '{ line[NR] = $0 } /^License: Expat$/ { text = NR } END { for (i = text + 1; i <= NR; i++) print line[i] }' "$1" |
            sed 's/^ //; s/^\.$//' | cmp -s - <(sed -n '/^Permission/,$p' LICENSE) ||
            problem "$1: the licence text is not that of LICENSE"
    }
    copyright=$(grep -m 1 '^Copyright ' LICENSE)

    cmake --install "$release" --prefix "$scratch/prefix" >/dev/null
    [ -x "$scratch/prefix/bin/imgstrip" ] || problem "no bin/imgstrip in the prefix"
    gzip -dc "$scratch/prefix/share/man/man1/imgstrip.1.gz" 2>/dev/null | cmp -s docs/imgstrip.1 - ||
        problem "no share/man/man1/imgstrip.1.gz of docs/imgstrip.1 in the prefix"
    licensed "$scratch/prefix/share/doc/imgstrip/copyright"
    [ ! -e "$scratch/prefix/share/lintian" ] || problem "the lintian override is installed outside the Debian package"
    converts "$scratch/prefix/bin/imgstrip"

    if command -v groff >/dev/null; then
        warnings=$(groff -ww -z -man docs/imgstrip.1 2>&1)
        [ -z "$warnings" ] || problem "groff on docs/imgstrip.1: $warnings"
    elif [ "${CI:-}" = true ]; then
        problem "groff is missing"
    else
        echo "SKIP: the manual page check (groff is missing)"
    fi

    if ! command -v dpkg-deb >/dev/null; then
        [ "${CI:-}" != true ] || problem "the Debian package needs dpkg in CI"
        echo "SKIP: the Debian package (needs dpkg)"
        exit 0
    fi
    cpack --config "$release/CPackConfig.cmake" -G DEB -B "$scratch/package" >/dev/null
    deb=$(echo "$scratch"/package/imgstrip_*.deb)
    [ -f "$deb" ] || problem "cpack made no imgstrip_*.deb"
    [ "$(dpkg-deb -f "$deb" Package Architecture | tr '\n' ' ')" = "Package: imgstrip Architecture: $(dpkg --print-architecture) " ] ||
        problem "$(basename "$deb"): wrong name or architecture"
    mkdir "$scratch/unpacked"
    dpkg-deb -x "$deb" "$scratch/unpacked"
    for file in usr/bin/imgstrip usr/share/man/man1/imgstrip.1.gz usr/share/doc/imgstrip/copyright \
                usr/share/doc/imgstrip/changelog.gz usr/share/lintian/overrides/imgstrip; do
        [ -f "$scratch/unpacked/$file" ] || problem "$(basename "$deb") holds no $file"
    done
    licensed "$scratch/unpacked/usr/share/doc/imgstrip/copyright"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "$(sed -n 's/^IMGSTRIP_MAINTAINER:STRING=//p' "$release/CMakeCache.txt")" ] ||
        problem "$(basename "$deb"): the Maintainer field is not IMGSTRIP_MAINTAINER"

    # Debian's own checks: any error or warning fails (as root lintian warns
    # on standard error that it is root; that line is dropped).
    if command -v lintian >/dev/null; then
        echo "lintian --fail-on error,warning $(basename "$deb")"
        status=0
        findings=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
        grep -vx 'running with root privileges is not recommended!' <<<"$findings" || true
        [ $status = 0 ] || problem "lintian fails the package ($status)"
        echo "lintian: no errors or warnings"
    elif [ "${CI:-}" = true ]; then
        problem "lintian is missing"
    else
        echo "SKIP: lintian on the Debian package (lintian is missing)"
    fi

    if [ "$(id -u)" != 0 ]; then
        [ "${CI:-}" != true ] || problem "installing the Debian package needs root in CI"
        echo "SKIP: installing the Debian package (needs root)"
        exit 0
    fi
    if dpkg -s imgstrip >/dev/null 2>&1 && [ "${CI:-}" != true ]; then
        echo "SKIP: installing the Debian package (imgstrip is installed already; left alone)"
        exit 0
    fi
    dpkg -i "$deb" >/dev/null
    trap 'dpkg -r imgstrip >/dev/null 2>&1; rm -rf "$scratch"' EXIT
    [ -f /usr/share/man/man1/imgstrip.1.gz ] || problem "the package holds no manual page"
    converts /usr/bin/imgstrip
    dpkg -r imgstrip >/dev/null
    trap 'rm -rf "$scratch"' EXIT
    [ ! -e /usr/bin/imgstrip ] && [ ! -e /usr/share/man/man1/imgstrip.1.gz ] || problem "dpkg -r left files behind"
    ! dpkg -s imgstrip >/dev/null 2>&1 || problem "dpkg -r left the package installed"
    echo "install, man page and package: passed"
)

# ---- The release script
# tests/release_test.sh, in a scratch repository of this work tree's files:
# what the release script refuses, what it leaves alone, where relative
# paths lead, and the version each commit releases as (the Windows
# artefacts and the other machines' left out here; the part below builds them).
(
    problem() { echo "release script: $*"; exit 1; }
    if ! git rev-parse --verify -q HEAD >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null; then
        [ "${CI:-}" != true ] || problem "needs a git checkout and dpkg in CI"
        echo "SKIP: the release script's test (needs a git checkout and dpkg)"
        exit 0
    fi
    echo "== release script, in a scratch repository"
    tests/release_test.sh --without-windows --without-cross || problem "failed"
)

# ---- Reproducible release artefacts
# scripts/release.sh run twice on HEAD, in two scratch directories one after
# the other: every artefact must come out byte for byte the same. A
# difference is named, and diffoscope (where installed) shows it. The names,
# the packages' fields and the Windows program carry the version of HEAD;
# each Linux program has its package, the same but for the architecture,
# and lintian clean. Without the Windows toolchain or the cross compilers
# their artefacts are left out, visibly, except in CI.
(
    problem() { echo "reproducible: $*"; exit 1; }
    if ! git rev-parse --verify -q HEAD >/dev/null 2>&1; then
        [ "${CI:-}" != true ] || problem "not a git checkout"
        echo "SKIP: the reproducible release artefacts (not a git checkout)"
        exit 0
    fi
    options=()
    if ! command -v i686-w64-mingw32-g++ >/dev/null || ! command -v zip >/dev/null; then
        [ "${CI:-}" != true ] || problem "i686-w64-mingw32-g++ and zip are needed in CI"
        echo "SKIP: the Windows release artefacts (needs i686-w64-mingw32-g++ and zip)"
        options=(--without-windows)
    fi
    if ! command -v i686-linux-gnu-g++ >/dev/null || ! command -v aarch64-linux-gnu-g++ >/dev/null ||
       ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
        [ "${CI:-}" != true ] || problem "the cross compilers are needed in CI"
        echo "SKIP: the release artefacts for i386, arm64 and armhf (needs the cross compilers)"
        options+=(--without-cross)
    fi
    first=$root/reproduce/first second=$root/reproduce/second/elsewhere
    rm -rf "$root/reproduce"
    echo "== release artefacts of HEAD, twice: $first, then $second"
    scripts/release.sh "${options[@]}" --out "$first/dist" --work "$first/work"
    sleep 1  # a later second, whatever the speed of the builds
    scripts/release.sh "${options[@]}" --out "$second/dist" --work "$second/work"
    if cmp -s "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
        echo "reproducible: $(wc -l <"$first/dist/SHA256SUMS") artefacts, the same bytes in both builds"
        # The version of HEAD in the names, the package and the Windows program.
        version=$(scripts/release.sh --print-version)
        grep -q " imgstrip-$version.tar.gz$" "$first/dist/SHA256SUMS" || problem "no imgstrip-$version.tar.gz"
        debs=("$first"/dist/imgstrip_"$version"_*.deb)
        [ -f "${debs[0]}" ] || problem "no imgstrip_${version}_*.deb"
        # One package per Linux program, for the architecture its name says,
        # holding what the native one holds with the same fields, and
        # lintian clean.
        native=$first/dist/imgstrip_${version}_$(dpkg --print-architecture).deb
        [ -f "$native" ] || problem "no $(basename "$native")"
        fields() { dpkg-deb -f "$1" | grep -v '^\(Architecture\|Installed-Size\):'; }
        members() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }'; }
        for deb in "${debs[@]}"; do
            name=$(basename "$deb") arch=${deb##*_} arch=${arch%.deb}
            [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || problem "$name is not version $version"
            [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || problem "$name: Architecture $(dpkg-deb -f "$deb" Architecture)"
            [ -f "$first/dist/imgstrip-$version-linux-$arch" ] || problem "no imgstrip-$version-linux-$arch beside $name"
            [ "$(fields "$deb")" = "$(fields "$native")" ] || problem "$name: other fields than $(basename "$native")"
            [ "$(members "$deb")" = "$(members "$native")" ] || problem "$name: other members than $(basename "$native")"
            if command -v lintian >/dev/null; then
                findings=$(lintian --fail-on error,warning "$deb" 2>&1) ||
                    problem "lintian fails $name: $(grep -vx 'running with root privileges is not recommended!' <<<"$findings")"
            fi
        done
        echo "reproducible: ${#debs[@]} packages ($(cd "$first/dist" && echo imgstrip_*.deb)), lintian clean"
        if [ -f "$first/dist/imgstrip.exe" ]; then
            strings -el "$first/dist/imgstrip.exe" | grep -qx "$version" || problem "imgstrip.exe names no version $version"
        fi
        rm -rf "$first/work" "$second/work"
        exit 0
    fi
    for artefact in "$first"/dist/*; do
        name=$(basename "$artefact")
        [ "$name" != SHA256SUMS ] || continue
        cmp -s "$artefact" "$second/dist/$name" && continue
        echo "reproducible: $name differs between the two builds"
        if command -v diffoscope >/dev/null; then
            diffoscope "$artefact" "$second/dist/$name" | head -n 60 || true
        fi
    done
    problem "the two builds differ (kept in $root/reproduce)"
)

# The benchmark's smoke run: the script keeps working, the tools agree on the bytes.
echo "== benchmark, quick"
status=0
bench/run.sh --quick --program "$root/dev/imgstrip" || status=$?
if [ $status = 77 ] && [ "${CI:-}" != true ]; then
    echo "SKIP: the benchmark (a tool it needs is missing)"
elif [ $status != 0 ]; then
    echo "bench/run.sh --quick failed ($status)"
    exit 1
fi

# ---- Licence lines
# Every C++ source and header, CMake file and script names its licence.
echo "== licence lines"
unlicensed=$(find src tests fuzz bench scripts cmake packaging .ci CMakeLists.txt -type f \
                 \( -name '*.cpp' -o -name '*.h' -o -name '*.rc.in' -o -name 'CMakeLists.txt' -o -name '*.cmake' \
                    -o -name '*.sh' -o -path .ci/run \) -print | sort |
             while read -r file; do head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"; done)
if [ -n "$unlicensed" ]; then
    echo "no SPDX-License-Identifier line in:"
    echo "$unlicensed"
    exit 1
fi
echo "licence lines: present"

# ---- Fuzzing and static analysis
# Each libFuzzer target runs for FUZZ_SECONDS (default 60), both at once, on
# a scratch copy of its corpus; a failing input fails the suite and is kept
# in $root/fuzz/artifacts. Then clang-tidy (.clang-tidy) and cppcheck over
# src/: the POSIX files through the dev build's compile commands, the
# Windows files through a configured win32 tree. A missing tool skips its
# part visibly, except in CI.
(
    problem() { echo "fuzz/static: $*"; exit 1; }
    missing() {
        [ "${CI:-}" != true ] || problem "$1 is needed in CI"
        echo "SKIP: $2 ($1 is missing)"
    }
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT

    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$scratch/probe.cpp"
    if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer "$scratch/probe.cpp" -o "$scratch/probe" 2>/dev/null; then
        missing "clang++ with libFuzzer" "fuzzing"
    else
        fuzz=$root/fuzz seconds=${FUZZ_SECONDS:-60}
        echo "== fuzzing for ${seconds} s per target, in $fuzz"
        cmake --preset fuzz -B "$fuzz" >/dev/null
        cmake --build "$fuzz" -j "$jobs" --target command_line_fuzz conversion_fuzz
        rm -rf "$fuzz/artifacts"
        mkdir -p "$fuzz/artifacts"
        targets=(command_line conversion) pids=()
        for target in "${targets[@]}"; do
            cp -r "fuzz/corpus/$target" "$scratch/$target"
            "$fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 \
                -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/$target-" "$scratch/$target" \
                >"$scratch/$target.log" 2>&1 &
            pids+=($!)
        done
        failed=
        for i in "${!targets[@]}"; do
            target=${targets[$i]}
            if wait "${pids[$i]}"; then
                echo "${target}_fuzz: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$target.log" | tr -s ' \t' ' ')"
            else
                tail -n 30 "$scratch/$target.log"
                failed+=" ${target}_fuzz"
            fi
        done
        if [ -n "$failed" ]; then
            for input in "$fuzz"/artifacts/*; do
                [ -f "$input" ] && { echo "$input:"; od -An -c "$input" | head -n 20; }
            done
            problem "failing inputs from$failed, kept in $fuzz/artifacts (once fixed, add them to fuzz/corpus/)"
        fi
    fi

    posix_sources=$(find src -name '*.cpp' ! -name '*_win32.cpp' | sort)
    win32_sources=$(find src -name '*.cpp' ! -name '*_posix.cpp' | sort)
    win32=$root/win32-analysis
    have_win32=
    if ! command -v i686-w64-mingw32-g++ >/dev/null; then
        missing "i686-w64-mingw32-g++" "static analysis of the Windows files"
    elif ! cmake --list-presets 2>/dev/null | grep -q '"win32"'; then
        echo "SKIP: static analysis of the Windows files (no win32 preset yet)"
    else
        cmake --preset win32 -B "$win32" >/dev/null
        have_win32=yes
    fi

    if ! command -v clang-tidy >/dev/null; then
        missing clang-tidy "clang-tidy"
    else
        echo "== clang-tidy over src/"
        # 2 files per process, $jobs processes at once; any finding is an error.
        xargs -P "$jobs" -n 2 clang-tidy -p "$root/dev" --quiet <<<"$posix_sources" 2>&1 |
            grep -v ' warnings\? generated\.$' >"$scratch/tidy.log" || true
        if [ -n "$have_win32" ]; then
            # clang finds the mingw C++ headers only when told: the cross
            # compiler's own C++ and Windows directories, after clang's.
            tidy_win32=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc
                        "--extra-arg=-isystem$(clang++ -print-resource-dir)/include")
            for dir in $(i686-w64-mingw32-g++ -E -x c++ -v /dev/null 2>&1 |
                         sed -n '/<\.\.\.> search starts/,/End of/s/^ \(.*\(c++\|mingw32\/include\).*\)$/\1/p'); do
                tidy_win32+=("--extra-arg=-isystem$dir")
            done
            xargs -P "$jobs" -n 2 clang-tidy -p "$win32" --quiet "${tidy_win32[@]}" <<<"$win32_sources" 2>&1 |
                grep -v ' warnings\? generated\.$' >>"$scratch/tidy.log" || true
        fi
        if [ -s "$scratch/tidy.log" ]; then
            cat "$scratch/tidy.log"
            problem "clang-tidy has findings"
        fi
        echo "clang-tidy: clean"
    fi

    if ! command -v cppcheck >/dev/null; then
        missing cppcheck "cppcheck"
    else
        echo "== cppcheck over src/"
        checks=(--enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr --quiet
                --std=c++20 "--file-filter=$PWD/src/*")
        cppcheck "${checks[@]}" --project="$root/dev/compile_commands.json" || problem "cppcheck has findings (POSIX)"
        if [ -n "$have_win32" ]; then
            # The cross build passes its include path in a response file, which cppcheck does not read.
            cppcheck "${checks[@]}" --project="$win32/compile_commands.json" --platform=win32A -Isrc ||
                problem "cppcheck has findings (Windows)"
        fi
        echo "cppcheck: clean"
    fi
)
