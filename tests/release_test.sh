#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/release.sh in a scratch repository of this work tree's files, with
# three commits, the middle one tagged as the release of the project's
# version. The script deletes nothing it did not make: a --work directory
# that is not empty is refused, the output directory keeps every file but
# those of the release made, and relative paths are the caller's. The
# version names the commit unless it is the tagged release or a pre-release
# (after a pre-release tag, it comes between that pre-release and the release),
# and dpkg orders the versions as the commits were made. Two releases into
# one directory keep both sets of files and both checksum files, and each
# release writes its version the same in every name, package field and
# document.
#
#   tests/release_test.sh [OPTION]...
#
# The options go to the two releases that are built (such as
# --without-windows --without-cross). Exit status 1 at the first failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
repo=$scratch/repo caller=$scratch/caller
mkdir "$repo" "$caller"

# The tracked files as they are in the work tree, edits included.
(cd "$top" && git ls-files -z | while IFS= read -r -d '' file; do [ ! -e "$file" ] || printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -C "$repo" -xf -
git -C "$repo" init -q
commit() {  # commit DATE: everything, as a commit of that date; prints its hash
    git -C "$repo" add -A
    GIT_AUTHOR_DATE=$1 GIT_COMMITTER_DATE=$1 git -C "$repo" -c user.name=Test -c user.email=test@example.org \
        commit -q --allow-empty -m "at $1"
    git -C "$repo" rev-parse HEAD
}
before=$(commit 2026-01-01T00:00:00Z)
tagged=$(commit 2026-02-01T00:00:00Z)
after=$(commit 2026-03-01T12:34:56Z)
version=$(sed -n 's/^project(imgstrip VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
git -C "$repo" tag "v$version" "$tagged"
arch=$(dpkg --print-architecture)

# release ARG...: the script from the caller's directory; its standard error in $scratch/err.
release() { (cd "$caller" && "$repo/scripts/release.sh" "$@" 2>"$scratch/err"); }
refused() {  # refused WHAT ARG...: the script exits 1 at once, with a message
    local status=0
    release "${@:2}" >/dev/null || status=$?
    [ $status = 1 ] || fail "$1: exit status $status, not 1"
    grep -q '^release: ' "$scratch/err" || fail "$1: no message"
}

echo "-- --work refuses a directory that is not empty, relative to the caller"
mkdir "$caller/src"
echo mine >"$caller/src/notes"
echo edit >>"$repo/src/main.cpp"
refused "--work src from elsewhere" --work src
[ "$(cat "$caller/src/notes")" = mine ] || fail "--work src: the caller's src/notes is gone"
for dir in src . ..; do
    (cd "$repo" && "$repo/scripts/release.sh" --work "$dir" >/dev/null 2>"$scratch/err") &&
        fail "--work $dir in the repository was not refused"
    grep -q 'is not empty' "$scratch/err" || fail "--work $dir: $(cat "$scratch/err")"
done
[ -d "$repo/.git" ] && tail -n 1 "$repo/src/main.cpp" | grep -qx edit || fail "--work in the repository deleted files"
git -C "$repo" checkout -q src/main.cpp
touch "$caller/a-file"
refused "--work a-file" --work a-file

echo "-- versions: $version for the tag, ~ before it, + after it, ordered by dpkg"
v_before=$(release --print-version --commit "$before") || fail "--print-version: $(cat "$scratch/err")"
v_tagged=$(release --print-version --commit "$tagged")
v_after=$(release --print-version --commit "$after")
[ "$v_before" = "$version~git20260101000000.${before:0:12}" ] || fail "version before the tag: $v_before"
[ "$v_tagged" = "$version" ] || fail "version of the tag: $v_tagged"
[ "$v_after" = "$version+git20260301123456.${after:0:12}" ] || fail "version after the tag: $v_after"
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
for pair in "$v_before $v_tagged" "$v_tagged $v_after" "$v_after $next"; do
    dpkg --compare-versions ${pair/ / lt } || fail "dpkg does not order $pair"
done
for tag in v9.9.9 v9.9.9-rc1; do
    git -C "$repo" tag "$tag" "$after"
    refused "the tag $tag of another version than the project's" --commit "$after"
    grep -q "tag $tag .*9\.9\.9.*$version" "$scratch/err" || fail "$tag: the tag and both versions are not named: $(cat "$scratch/err")"
    git -C "$repo" tag -d "$tag" >/dev/null
done

echo "-- a pre-release tag v$version-rc1: $version~rc1, before $version"
git -C "$repo" tag "v$version-rc1" "$before"
v_rc=$(release --print-version --commit "$before") || fail "--print-version of v$version-rc1: $(cat "$scratch/err")"
[ "$v_rc" = "$version~rc1" ] || fail "the version of v$version-rc1: $v_rc"
dpkg --compare-versions "$v_rc" lt "$version" || fail "dpkg does not order $v_rc before $version"
git -C "$repo" tag "v$version-rc2" "$before"
refused "two pre-release tags on one commit" --print-version --commit "$before"
git -C "$repo" tag -d "v$version-rc1" "v$version-rc2" >/dev/null
git -C "$repo" tag "v$version-rc1" "$tagged"
[ "$(release --print-version --commit "$tagged")" = "$version" ] || fail "v$version beside v$version-rc1 is not $version"
git -C "$repo" tag -d "v$version-rc1" >/dev/null
echo "-- a commit after v$version-rc1 and before v$version: after the one, before the other"
git -C "$repo" tag "v$version-rc1" "$before"
git -C "$repo" tag -d "v$version" >/dev/null
v_next=$(release --print-version --commit "$tagged") || fail "--print-version after v$version-rc1: $(cat "$scratch/err")"
[ "$v_next" = "$version~rc1+git20260201000000.${tagged:0:12}" ] || fail "the version after v$version-rc1: $v_next"
dpkg --compare-versions "$version~rc1" lt "$v_next" && dpkg --compare-versions "$v_next" lt "$version" ||
    fail "dpkg does not order $v_next between $version~rc1 and $version"
git -C "$repo" tag "v$version" "$tagged"
git -C "$repo" tag -d "v$version-rc1" >/dev/null
echo "-- a tag v$version- (nothing after the hyphen) is refused, not taken for the release"
git -C "$repo" tag "v$version-" "$after"
refused "the tag v$version-" --print-version --commit "$after"
grep -q "tag v$version-: nothing follows the hyphen" "$scratch/err" || fail "v$version-: $(cat "$scratch/err")"
git -C "$repo" tag -d "v$version-" >/dev/null

# built VERSION: the artefacts of that version, each with the version in
# its name, and imgstrip-VERSION-SHA256SUMS listing them alone; the version
# written the same in the package's Version field, its manual page's header
# and its changelog's newest entry, the tarball's VERSION file, and the
# Windows zip's folder, README heading, manual and program.
built() {
    local v=$1 out=$caller/out names sums=imgstrip-$1-SHA256SUMS
    names=("imgstrip-$v.tar.gz" "imgstrip-$v-linux-$arch" "imgstrip_${v}_$arch.deb")
    # The other machines of cmake/linux-targets: all of them, or none
    # (--without-cross).
    local others=() other
    for other in $("$top/scripts/linux-targets.sh" arch); do [ "$other" = "$arch" ] || others+=("$other"); done
    if [ -f "$out/imgstrip_${v}_${others[0]}.deb" ]; then
        for other in "${others[@]}"; do names+=("imgstrip-$v-linux-$other" "imgstrip_${v}_$other.deb"); done
    fi
    [ ! -f "$out/imgstrip-$v-win32.zip" ] || names+=("imgstrip-$v-win32.exe" "imgstrip-$v-win32.zip")
    [ -f "$out/$sums" ] || fail "no $sums"
    [ "$(awk '{ print $2 }' "$out/$sums" | sort)" = "$(printf '%s\n' "${names[@]}" | sort)" ] ||
        fail "$sums lists: $(awk '{ print $2 }' "$out/$sums" | tr '\n' ' ')"
    (cd "$out" && sha256sum --quiet -c "$sums") || fail "$sums does not match"

    [ "$(tar -xzOf "$out/imgstrip-$v.tar.gz" "imgstrip-$v/VERSION")" = "$v" ] || fail "the tarball's VERSION is not $v"
    local deb=$out/imgstrip_${v}_$arch.deb unpacked=$scratch/unpacked zipped=$scratch/zipped line
    rm -rf "$unpacked" "$zipped"
    [ "$(dpkg-deb -f "$deb" Version)" = "$v" ] || fail "the package's Version is not $v"
    dpkg-deb -x "$deb" "$unpacked"
    line=$(gzip -dc "$unpacked/usr/share/man/man1/imgstrip.1.gz" | grep '^\.TH ')
    [[ $line == *" \"imgstrip $v\" "* ]] || fail "the manual page's header in $(basename "$deb"): $line"
    line=$(gzip -dc "$unpacked/usr/share/doc/imgstrip/changelog.gz" | sed -n 1p)
    [[ $line == "imgstrip ($v) "* ]] || fail "the changelog's newest entry in $(basename "$deb"): $line"

    [ -f "$out/imgstrip-$v-win32.zip" ] || return 0
    local heading="imgstrip $v for Windows"
    mkdir "$zipped"
    (cd "$zipped" && cmake -E tar xf "$out/imgstrip-$v-win32.zip")
    [ "$(ls "$zipped")" = "imgstrip-$v-win32" ] || fail "the zip's folder is $(ls "$zipped")"
    zipped=$zipped/imgstrip-$v-win32
    [ "$(head -n 2 "$zipped/README.txt" | tr -d '\r')" = "$heading"$'\n'"${heading//?/=}" ] ||
        fail "the zip's README.txt is not headed $heading"
    grep -q "^imgstrip $v  .*IMGSTRIP(1)" "$zipped/imgstrip.txt" || fail "the zip's manual names no version $v"
    cmp -s "$zipped/imgstrip.exe" "$out/imgstrip-$v-win32.exe" || fail "the zip's imgstrip.exe is not imgstrip-$v-win32.exe"
    [ "$(strings -el "$zipped/imgstrip.exe" | grep -cx "$v")" = 2 ] ||
        fail "imgstrip.exe has not $v as its file and product version"
}

echo "-- the tagged release, into an output directory with other files"
mkdir -p "$caller/out/imgstrip-old"
foreign=(imgstrip-0.9.0.tar.gz imgstrip_0.9.0_amd64.deb imgstrip-0.9.0-win32.zip notes.txt imgstrip-old/kept)
for name in "${foreign[@]}"; do echo "$name" >"$caller/out/$name"; done
release --commit "$tagged" --out out --work work "$@" || fail "the release of the tag: $(cat "$scratch/err")"
built "$version"
[ -d "$caller/work/imgstrip-$version" ] || fail "the work directory is not the caller's work/"
[ ! -e "$repo/out" ] && [ ! -e "$repo/work" ] || fail "relative paths were taken from the repository"
for name in "${foreign[@]}"; do
    [ "$(cat "$caller/out/$name")" = "$name" ] || fail "out/$name was touched"
done

echo "-- a later commit, from a work tree with changes, into the same directory: both releases kept"
echo edit >>"$repo/README.md"
release --out out "$@" >/dev/null || fail "the release of HEAD: $(cat "$scratch/err")"
grep -q 'warning: the work tree has changes' "$scratch/err" || fail "no warning of the changes"
built "$v_after"
built "$version"
for name in "${foreign[@]}"; do
    [ "$(cat "$caller/out/$name")" = "$name" ] || fail "out/$name was touched"
done
echo "release script: passed"
