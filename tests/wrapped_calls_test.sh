#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C library function the POSIX seam calls is wrapped in its wrapped
# tests (tests/CMakeLists.txt), so that each can be made to fail there; only
# the functions named below, which touch no file, are left out.
#
#   wrapped_calls_test.sh "WRAPPED;NAMES" "OBJECT;FILES"
set -euo pipefail
command -v nm >/dev/null || { echo "SKIP: needs nm"; exit 77; }
IFS=';' read -r -a wrapped <<<"$1"
IFS=';' read -r -a objects <<<"$2"
# Memory, strings and formatting; device numbers (major(), minor(),
# makedev(), calls where not inlined); the signal dispositions set at the
# start and the process's end; the C++ runtime (mangled or reserved names).
not_files='^(mem(cpy|cmp|move|set|chr)|str(len|rchr|chr|str|cspn|spn|sep|cmp|ncmp)|snprintf|sscanf|gnu_dev_.*|signal|_exit|_Z.*|_Unwind_.*|__.*)$'
missing=$(nm -u --format=just-symbols "${objects[@]}" | sort -u | grep -Ev "$not_files" |
          grep -vxF -f <(printf '%s\n' "${wrapped[@]}") || true)
if [ -n "$missing" ]; then
    echo "The seam calls these without a wrap in the wrapped tests:"
    echo "$missing"
    exit 1
fi
echo "every call of the seam is wrapped (${#wrapped[@]} names)"
