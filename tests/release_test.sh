#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/release.sh in a scratch repository of this work tree's files, with
# three commits, the middle one tagged as the release of the project's
# version. The script deletes nothing it did not make: a --work directory
# that is not empty is refused, the output directory keeps every file but
# those of the release made, and relative paths are the caller's. The
# version names the commit unless it is the tagged release, and dpkg orders
# the versions as the commits were made.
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
git -C "$repo" tag v9.9.9 "$after"
refused "a tag that is not the project's version" --commit "$after"
grep -q 'tag v9.9.9' "$scratch/err" || fail "the disagreeing tag is not named: $(cat "$scratch/err")"
git -C "$repo" tag -d v9.9.9 >/dev/null

# built VERSION: the artefacts of that version, and SHA256SUMS listing them alone.
built() {
    local names=("imgstrip-$1.tar.gz" "imgstrip-$1-linux-$arch" "imgstrip_$1_$arch.deb")
    [ ! -f "$caller/out/imgstrip_$1_arm64.deb" ] || names+=(imgstrip-$1-linux-{i386,arm64,armhf} imgstrip_$1_{i386,arm64,armhf}.deb)
    [ ! -f "$caller/out/imgstrip.exe" ] || [ ! -f "$caller/out/imgstrip-$1-win32.zip" ] ||
        names+=(imgstrip.exe "imgstrip-$1-win32.zip")
    [ "$(awk '{ print $2 }' "$caller/out/SHA256SUMS" | sort)" = "$(printf '%s\n' "${names[@]}" | sort)" ] ||
        fail "SHA256SUMS of $1 lists: $(awk '{ print $2 }' "$caller/out/SHA256SUMS" | tr '\n' ' ')"
    (cd "$caller/out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS of $1 does not match"
    [ "$(dpkg-deb -f "$caller/out/imgstrip_$1_$arch.deb" Version)" = "$1" ] || fail "the package's Version is not $1"
    tar -tzf "$caller/out/imgstrip-$1.tar.gz" "imgstrip-$1/CMakeLists.txt" >/dev/null || fail "tarball of $1"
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

echo "-- a later commit, from a work tree with changes, into the same directory"
echo edit >>"$repo/README.md"
release --out out "$@" >/dev/null || fail "the release of HEAD: $(cat "$scratch/err")"
grep -q 'warning: the work tree has changes' "$scratch/err" || fail "no warning of the changes"
built "$v_after"
[ -f "$caller/out/imgstrip_${version}_$arch.deb" ] || fail "the tagged release's package is gone"
for name in "${foreign[@]}"; do
    [ "$(cat "$caller/out/$name")" = "$name" ] || fail "out/$name was touched"
done
echo "release script: passed"
