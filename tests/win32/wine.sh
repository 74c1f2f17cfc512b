#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Wine for the tests of a Windows build, always in the build's own wine
# prefix, DIR/prefix (DIR is the build tree's wine/), never in ~/.wine:
#
#   wine.sh DIR PROGRAM [ARG...]   PROGRAM run by wine, the prefix made first
#                                  when there is none yet
#   wine.sh --start DIR            the prefix made when missing, and a wine
#                                  program started that keeps running until
#   wine.sh --stop DIR             stops it, and the wine server with it
#
# Wine's own messages and its offers to install extra components are turned
# off, so that standard error stays the program's, and so are the menu
# entries it would write into the home.
#
# Between --start and --stop the wine server never shuts down between two
# programs: one that does can take a program starting just then down with it
# ("recvmsg: Connection reset by peer"). A server made to persist instead
# keeps wine's own services alive, and they hold on to the output pipe of
# whichever test started them.
set -euo pipefail
mode=run
case ${1:-} in
    --start) mode=start; shift ;;
    --stop) mode=stop; shift ;;
esac
[ $# -ge 1 ] && { [ $mode != run ] || [ $# -ge 2 ]; } ||
    { echo "usage: wine.sh DIR PROGRAM [ARG...] | --start DIR | --stop DIR" >&2; exit 2; }
dir=$(realpath -m -- "$1")
shift
export WINEPREFIX=$dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

stop() {
    if [ -f "$dir/keeper" ]; then
        kill -- "-$(cat "$dir/keeper")" 2>/dev/null || true
        rm -f "$dir/keeper"
    fi
    wineserver -k 2>/dev/null || true
}
# The first start of a prefix takes seconds and talks on standard error;
# done once, whoever comes first, under a lock.
make_prefix() {
    [ ! -e "$dir/made" ] || return 0
    mkdir -p "$dir"
    exec {lock}>"$dir/lock"
    flock "$lock"
    if [ ! -e "$dir/made" ]; then
        rm -rf "$WINEPREFIX"
        mkdir "$WINEPREFIX"
        wineboot -i >"$dir/wineboot.log" 2>&1 ||
            { echo "wine.sh: wineboot could not make the wine prefix $WINEPREFIX (see $dir/wineboot.log)" >&2; exit 1; }
        touch "$dir/made"
    fi
    exec {lock}>&-
}

case $mode in
    run) make_prefix; exec wine "$@" ;;
    stop) stop ;;
    start)
        make_prefix
        stop
        # A session of its own, whose group --stop ends: wine's cmd waiting
        # on an input that never comes, and what feeds it.
        setsid bash -c 'sleep infinity | wine cmd /c pause' </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/keeper"
        # The server is up once a second program has run beside the keeper.
        wine cmd /c exit 0 >/dev/null 2>&1 || { echo "wine.sh: wine does not run" >&2; stop; exit 1; }
        ;;
esac
