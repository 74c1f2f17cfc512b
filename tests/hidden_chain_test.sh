#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The chain's seam and black-box cases again where the system hides what
# they follow, each time in a mount namespace of its own: sysfs (tmpfs over
# /sys, as in a chroot or a container), then /dev's loop nodes (a /dev of a
# few character devices, as a container's own; the cases make the nodes
# their fixtures need). Root only: it skips (77) otherwise.
#
#   hidden_chain_test.sh OS_POSIX_TESTS BLACKBOX_TESTS PROGRAM
set -euo pipefail
[ $# = 3 ] || { echo "usage: hidden_chain_test.sh OS_POSIX_TESTS BLACKBOX_TESTS PROGRAM" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "skipped: needs root, to mount in a namespace of its own"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: needs unshare (package util-linux)"; exit 77; }

seam='WholeDisk.*:Seam.*Loop*:Seam.*Device*'
blackbox='Posix.*Loop*:Posix.*BlockDevice*:Posix.*FileSystem*:Posix.*Btrfs*:Posix.AChain*'
no_sys='mount -t tmpfs none /sys'
# The old /dev stays reachable only until the few nodes are copied.
no_loop_nodes='old=$(mktemp -d) && mount --bind /dev "$old" && mount -t tmpfs -o mode=755 none /dev &&
  for node in null zero full random urandom tty loop-control btrfs-control fuse; do
      [ ! -e "$old/$node" ] || cp -a "$old/$node" /dev/
  done &&
  ln -s /proc/self/fd /dev/fd && ln -s fd/0 /dev/stdin && ln -s fd/1 /dev/stdout && ln -s fd/2 /dev/stderr &&
  umount "$old" && rmdir "$old"'

status=0
for hidden in no_sys no_loop_nodes; do
    echo "== with ${hidden//_/ }"
    unshare -m --propagation private bash -c "${!hidden}"' || exit
        "$0" --gtest_filter="$3"; seam=$?
        "$1" --program "$2" --gtest_filter="$4" && exit $seam' \
        "$1" "$2" "$3" "$seam" "$blackbox" || { echo "== FAILED with ${hidden//_/ }"; status=1; }
done
exit $status
