#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that scripts/test.sh uses (scripts/packages,
# and the cross compiler g++-TRIPLET of each machine of cmake/linux-targets)
# that this machine lacks. It says first what it will install, then runs
# apt-get update and apt-get install, adding the i386 architecture where a
# package needs it, and waits while another installation holds the lock.
#
#   scripts/install-packages.sh [--print]
#
# --print  only say what is missing and the line that installs it; status 1
#          when something is missing, 0 when nothing is
#
# Installing needs root and apt-get; without root it does what --print does.
# scripts/test.sh calls it when run as root, unless told not to
# (--no-install, or IMGSTRIP_INSTALL=no); .ci/run calls it before the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
print=
case ${1:-} in
    --print) print=yes ;;
    '') ;;
    *) echo "usage: scripts/install-packages.sh [--print]" >&2; exit 2 ;;
esac

if ! command -v dpkg-query >/dev/null; then
    echo "packages: not a Debian system; install what scripts/packages names with the system's package manager"
    exit 1
fi
mapfile -t packages < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' scripts/packages
                        scripts/linux-targets.sh triplet | sed 's/^/g++-/')
missing=()
for package in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" = "ii " ] || missing+=("$package")
done
if [ ${#missing[@]} = 0 ]; then
    echo "packages: the ${#packages[@]} packages the tests use are installed"
    exit 0
fi
add_i386=
if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    add_i386=yes
fi

if [ -n "$print" ] || [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "packages: ${#missing[@]} of the packages the tests use are missing: ${missing[*]}"
    echo "Install them as root with scripts/install-packages.sh, or with this line:"
    echo "    ${add_i386:+sudo dpkg --add-architecture i386 && }sudo apt-get update && sudo apt-get install --no-install-recommends ${missing[*]}"
    exit 1
fi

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
echo "packages: installing ${#missing[@]} packages${add_i386:+ (with the i386 architecture added)}: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
[ -z "$add_i386" ] || patiently dpkg --add-architecture i386
patiently apt-get -o DPkg::Lock::Timeout=600 update -qq
patiently apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
echo "packages: ${#missing[@]} installed"
