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
# Each mount over /sys or /dev is made on a private copy of the mount it
# covers, so that nothing reaches the system's own namespace (also in a
# chroot, whose root is no mount that unshare could make private). A /sys
# that is not mounted is hidden already.
no_sys='if mountpoint -q /sys; then mount --make-rprivate /sys && mount -t tmpfs none /sys; fi'
no_loop_nodes='nodes=$(cd /dev && stat -c "%n %t %T %a" null zero full random urandom tty loop-control btrfs-control fuse 2>/dev/null)
  mountpoint -q /dev && mount --make-rprivate /dev && mount -t tmpfs -o mode=755 none /dev &&
  echo "$nodes" | while read -r name major minor mode; do
      mknod -m "$mode" "/dev/$name" c $((16#$major)) $((16#$minor)) || exit
  done &&
  ln -s /proc/self/fd /dev/fd && ln -s fd/0 /dev/stdin && ln -s fd/1 /dev/stdout && ln -s fd/2 /dev/stderr'

status=0
for hidden in no_sys no_loop_nodes; do
    echo "== with ${hidden//_/ }"
    unshare -m --propagation unchanged bash -c "${!hidden}"' || exit
        "$0" --gtest_filter="$3"; seam=$?
        "$1" --program "$2" --gtest_filter="$4" && exit $seam' \
        "$1" "$2" "$3" "$seam" "$blackbox" || { echo "== FAILED with ${hidden//_/ }"; status=1; }
done
exit $status
