#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the version a commit is built and released as: the one rule that
# scripts/release.sh and the CMake configure (cmake/version.cmake) follow.
#
#   scripts/version.sh [REV]      (default HEAD)
#
# BASE is the project's version in the commit's CMakeLists.txt.
#
#   tag vBASE on the commit          BASE
#   tag vBASE-SUFFIX on the commit   BASE~SUFFIX, a pre-release: before BASE
#   any other commit                 BASE+gitTIME.HASH when it comes after the
#                                    tag vBASE; else BASE~SUFFIX+gitTIME.HASH
#                                    when it comes after a tag vBASE-SUFFIX
#                                    (the nearest), after that pre-release
#                                    and before BASE; else BASE~gitTIME.HASH
#
# TIME is the commit time (UTC, YYYYMMDDHHMMSS) and HASH 12 digits of its
# hash: so dpkg orders the versions as the commits were made, and no two
# commits share one. A tag v... of another version than BASE on the commit,
# a SUFFIX that is empty or has characters a Debian version cannot hold, or
# two pre-release tags on one commit are refused: exit status 1, with a message on standard
# error naming the tag and both versions.
set -euo pipefail
problem() { echo "version: $*" >&2; exit 1; }
[ $# -le 1 ] || { echo "usage: scripts/version.sh [REV]" >&2; exit 2; }
rev=$(git rev-parse --verify -q "${1:-HEAD}^{commit}") || problem "${1:-HEAD} is not a commit of this repository"

base=$(git show "$rev:CMakeLists.txt" | sed -n 's/^project(imgstrip VERSION \([0-9.]*\).*/\1/p')
[ -n "$base" ] || problem "no project version in CMakeLists.txt of ${rev:0:12}"

release= pre=
for tag in $(git tag --points-at "$rev" 'v[0-9]*'); do
    tagged=${tag#v} suffix=
    case $tagged in
        *-) problem "tag $tag: nothing follows the hyphen; a release is tagged v$base, a pre-release v$base-SUFFIX" ;;
        *-*) suffix=${tagged#*-} tagged=${tagged%%-*} ;;
    esac
    [ "$tagged" = "$base" ] ||
        problem "tag $tag is of version $tagged, but it names commit ${rev:0:12}, whose CMakeLists.txt says version $base"
    if [ -z "$suffix" ]; then
        release=$base
    else
        [[ $suffix =~ ^[A-Za-z0-9][A-Za-z0-9.+~]*$ ]] ||
            problem "tag $tag: the part after $base- must be letters, digits, '.', '+' or '~'"
        [ -z "$pre" ] || problem "commit ${rev:0:12} has two pre-release tags of $base: v$base-$pre and $tag"
        pre=$suffix
    fi
done

if [ -n "$release" ]; then
    echo "$release"
elif [ -n "$pre" ]; then
    echo "$base~$pre"
else
    snapshot=git$(TZ=UTC git log -1 --date=format-local:%Y%m%d%H%M%S --format=%cd "$rev").${rev:0:12}
    if git merge-base --is-ancestor "v$base" "$rev" 2>/dev/null; then
        echo "$base+$snapshot"
    elif pre=$(git describe --tags --abbrev=0 --match "v$base-[A-Za-z0-9]*" "$rev" 2>/dev/null); then
        echo "$base~${pre#"v$base-"}+$snapshot"
    else
        echo "$base~$snapshot"
    fi
fi
