#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the Linux cross targets of cmake/linux-targets, one a line, with
# the columns named, in that order, separated by blanks:
#
#   scripts/linux-targets.sh COLUMN...     such as: arch triplet bits
#
# The columns: arch, triplet, bits, machine, runner (cmake/linux-targets
# says what each is). An unknown column is an error (status 2).
set -euo pipefail
list=$(dirname "$0")/../cmake/linux-targets
[ $# -gt 0 ] || { echo "usage: scripts/linux-targets.sh COLUMN..." >&2; exit 2; }
# The first line that is not a comment names the columns.
awk -v wanted="$*" '
    /^[[:space:]]*(#|$)/ { next }
    !header { header = 1
              for (i = 1; i <= NF; i++) column[$i] = i
              n = split(wanted, names, " ")
              for (i = 1; i <= n; i++)
                  if (!(names[i] in column)) { print "linux-targets: no column " names[i] > "/dev/stderr"; exit 2 }
              next }
    { line = ""
      for (i = 1; i <= n; i++) line = line (i > 1 ? " " : "") $(column[names[i]])
      print line }
' "$list"
