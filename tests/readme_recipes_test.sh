#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The POSIX recipes of README.md, taken from it and run exactly as printed,
# with PROGRAM as the imgstrip on the PATH:
#
# - folder: a tree of images, among them failing ones, converted in
#   parallel; each good image gives its screen image, each failing one the
#   line the README shows, and the command ends with status 123 (0 on a
#   tree without failures);
# - picture: a screen image turned back into a picture, which must be the
#   original WBMP's.
#
#   readme_recipes_test.sh PROGRAM README
#
# Exits 77 (skipped) when netpbm is missing for the picture recipe, unless
# CI=true, where that fails.
set -uo pipefail
[ $# = 2 ] || { echo "usage: readme_recipes_test.sh PROGRAM README" >&2; exit 2; }
program=$(realpath "$1") readme=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$program" "$work/bin/imgstrip"
export PATH="$work/bin:$PATH"

failed=0 passed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# recipe NAME: the shell code of the README's block after <!-- recipe: NAME -->.
recipe() {
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^```sh$/ { found = 2; next }
        found == 2 && /^```$/ { exit }
        found == 2 { print }' "$readme"
}
# run DIR CODE: CODE run by sh in DIR; sets out (standard output), err and status.
run() {
    (cd "$1" && sh -c "$2" >"$work/out" 2>"$work/err")
    status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
}
# wbmp FILE WIDTH HEIGHT: a type 0 WBMP of random rows.
wbmp() {
    { printf '\000\000'; printf "\\$(printf %03o "$2")\\$(printf %03o "$3")"; head -c $(($2 / 8 * $3)) /dev/urandom; } >"$1"
}

# ---- folder
folder=$(recipe folder)
if [ -z "$folder" ]; then
    fail "README.md has no folder recipe"
else
    tree=$work/folder
    mkdir -p "$tree/images/sub dir/deeper" "$tree/images/other"
    good=()
    for i in $(seq 1 40); do
        case $((i % 4)) in
            0) name="images/img $i.wbmp" ;;
            1) name="images/sub dir/it's $i.wbmp" ;;
            2) name="images/sub dir/deeper/-$i.wbmp" ;;
            3) name="images/other/$i.wbmp" ;;
        esac
        wbmp "$tree/$name" $((8 * (i % 15 + 1))) $((i % 7 + 1))
        good+=("$name")
    done
    printf '\000\000\201\001\000' >"$tree/images/logo-wide.wbmp"   # two width bytes: status 5
    printf '\000\000\010' >"$tree/images/broken.wbmp"                      # 3 bytes: status 3
    echo "not an image" >"$tree/images/notes.txt"

    run "$tree" "$folder"
    expected="images/broken.wbmp: status 3: Input file is too short!
images/logo-wide.wbmp: status 5: Wrong x size!"
    if [ "$status" != 123 ] || [ "$(sort <<<"$out")" != "$expected" ] || [ -n "$err" ]; then
        fail "folder with two failing images: status $status, output $(printf %q "$out"), errors $(printf %q "$err")"
    else
        passed=$((passed + 1))
    fi
    wrong=0
    for name in "${good[@]}"; do
        tail -c +3 "$tree/$name" | cmp -s - "$tree/${name%.wbmp}.scrn" || wrong=$((wrong + 1))
    done
    if [ $wrong != 0 ]; then
        fail "folder: $wrong of ${#good[@]} images converted wrongly or not at all"
    elif [ ! -f "$tree/images/logo-wide.scrn" ] || [ -s "$tree/images/logo-wide.scrn" ] ||
         [ -e "$tree/images/broken.scrn" ] || [ -e "$tree/images/notes.scrn" ]; then
        fail "folder: the failed images left other outputs than the README tells"
    else
        passed=$((passed + 1))
    fi

    # The same tree without its failing images: no output, status 0.
    rm "$tree/images/logo-wide.wbmp" "$tree/images/broken.wbmp"
    find "$tree" -name '*.scrn' -delete
    run "$tree" "$folder"
    converted=$(find "$tree" -name '*.scrn' | wc -l)
    if [ "$status" != 0 ] || [ -n "$out" ] || [ -n "$err" ] || [ "$converted" != ${#good[@]} ]; then
        fail "folder without failures: status $status, output $(printf %q "$out"), $converted of ${#good[@]} converted"
    else
        passed=$((passed + 1))
    fi
fi

# ---- picture
picture=$(recipe picture)
skipped=no
if [ -z "$picture" ]; then
    fail "README.md has no picture recipe"
elif ! command -v wbmptopbm >/dev/null || ! command -v pnmtopng >/dev/null || ! command -v pngtopnm >/dev/null; then
    if [ "${CI:-}" = true ]; then
        fail "netpbm is missing (install netpbm)"
    else
        echo "SKIP: the picture recipe (netpbm is missing)"
        skipped=yes
    fi
else
    for shape in 8:1 96:64 120:127; do
        dir=$work/picture-${shape/:/x}
        mkdir "$dir"
        wbmp "$dir/source.wbmp" "${shape%:*}" "${shape#*:}"
        imgstrip "$dir/source.wbmp" "$dir/picture.scrn" >/dev/null
        run "$dir" "$picture"
        if [ "$status" != 0 ] || [ -n "$err" ] || [ ! -s "$dir/picture.png" ]; then
            fail "picture $shape: status $status, errors $(printf %q "$err")"
        elif ! cmp -s <(pngtopnm "$dir/picture.png") <(wbmptopbm "$dir/source.wbmp"); then
            fail "picture $shape: the PNG is not the picture of the original WBMP"
        else
            passed=$((passed + 1))
        fi
    done
fi

echo "README recipes: $passed passed, $failed failed"
[ $failed = 0 ] || exit 1
[ $skipped = no ] || exit 77
