#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C++ source and header, CMake file and script (the recipes of
# examples/ among them) names its licence in one of its first three lines.
#
#   licence_test.sh SOURCE_DIR
set -euo pipefail
[ $# = 1 ] || { echo "usage: licence_test.sh SOURCE_DIR" >&2; exit 2; }
cd "$1"
unlicensed=$(find src tests fuzz bench scripts cmake packaging .ci examples CMakeLists.txt -type f \
                 \( -name '*.cpp' -o -name '*.h' -o -name '*.rc.in' -o -name 'CMakeLists.txt' -o -name '*.cmake' \
                    -o -name '*.sh' -o -path .ci/run -o \( -path 'examples/*' ! -name '*.wbmp' \) \) -print | sort |
             while read -r file; do head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"; done)
if [ -n "$unlicensed" ]; then
    echo "FAIL: no SPDX-License-Identifier line in:"
    echo "$unlicensed"
    exit 1
fi
echo "licence lines: present"
