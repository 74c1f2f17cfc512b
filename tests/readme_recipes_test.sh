#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The recipes of README.md, taken from it and run exactly as printed, with
# PROGRAM as the imgstrip on the PATH:
#
# - wbmp: grey, colour and black-and-white PNGs of several widths made into
#   WBMPs that imgstrip converts, each the picture at half brightness, cut
#   to 120 pixels or padded with white to a multiple of 8;
# - folder: a tree of images, among them failing ones and a symbolic link,
#   converted in parallel; each good image gives its screen image, each
#   failing one the line the README shows and no empty screen image, and the
#   command ends with status 123 (0 on a tree without failures);
# - picture: a screen image turned back into a picture, which must be the
#   original WBMP's.
#
# With --windows, PROGRAM is imgstrip.exe and only the batch recipe runs,
# under wine (WINEPREFIX from the environment): folder-batch, the folder
# recipe's failures printed with their full Windows paths.
#
#   readme_recipes_test.sh [--windows] PROGRAM README
#
# Exits 77 (skipped) when netpbm is missing for the wbmp and picture
# recipes, unless CI=true, where that fails.
set -uo pipefail
windows=
if [ "${1:-}" = --windows ]; then
    windows=yes
    shift
fi
[ $# = 2 ] || { echo "usage: readme_recipes_test.sh [--windows] PROGRAM README" >&2; exit 2; }
program=$(realpath "$1") readme=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$program" "$work/bin/imgstrip"
export PATH="$work/bin:$PATH"

failed=0 passed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
# wrongly_converted TREE NAME...: how many of the images NAME (paths under
# TREE) have no screen image beside them that is their conversion.
wrongly_converted() {
    local tree=$1 name wrong=0
    shift
    for name in "$@"; do
        tail -c +3 "$tree/$name" | cmp -s - "$tree/${name%.wbmp}.scrn" || wrong=$((wrong + 1))
    done
    echo "$wrong"
}

# recipe NAME: the code of the README's block after <!-- recipe: NAME -->.
recipe() {
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^```(sh|bat)$/ { found = 2; next }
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

# ---- folder-batch, under wine
if [ -n "$windows" ]; then
    batch=$(recipe folder-batch)
    [ -n "$batch" ] || { echo "FAIL: README.md has no folder-batch recipe"; exit 1; }
    tree=$work/batch
    mkdir -p "$tree/images/sub dir" "$tree/images/other"
    good=("images/a 1.wbmp" "images/sub dir/b-2.wbmp" "images/other/3.wbmp")
    for i in "${!good[@]}"; do
        wbmp "$tree/${good[$i]}" $((8 * (i + 1))) $((i + 2))
    done
    printf '\000\000\201\001\000' >"$tree/images/sub dir/logo-wide.wbmp"   # status 5
    : >"$tree/images/empty.wbmp"                                           # status 3
    sed 's/$/\r/' <<<"$batch" >"$tree/convert-all.bat"
    out=$(cd "$tree" && WINEPATH=$(winepath -w "$(dirname "$program")" 2>/dev/null) wine cmd /c convert-all.bat 2>"$work/err")
    expected="$(winepath -w "$tree/images/empty.wbmp" 2>/dev/null): exit status 3
$(winepath -w "$tree/images/sub dir/logo-wide.wbmp" 2>/dev/null): exit status 5"
    if [ "$(tr -d '\r' <<<"$out" | sort)" != "$expected" ]; then
        fail "folder-batch: output $(printf %q "$out"), expected $(printf %q "$expected"), errors $(cat "$work/err")"
    else
        passed=$((passed + 1))
    fi
    wrong=$(wrongly_converted "$tree" "${good[@]}")
    if [ $wrong != 0 ]; then
        fail "folder-batch: $wrong of ${#good[@]} images converted wrongly or not at all"
    elif [ -e "$tree/images/sub dir/logo-wide.scrn" ] || [ -e "$tree/images/empty.scrn" ]; then
        fail "folder-batch: the failed images left screen images"
    else
        passed=$((passed + 1))
    fi
    echo "README recipes under wine: $passed passed, $failed failed"
    [ $failed = 0 ]
    exit
fi

# netpbm IMAGE: whether netpbm is there for IMAGE's recipe; fails in CI without it.
skipped=no
netpbm() {
    local tool
    for tool in pngtopnm pnmtopng ppmtopgm pamthreshold pamtopnm pamfile pnmpad pamcut pbmtowbmp wbmptopbm \
                pgmramp ppmpat pbmmake pamsumm; do
        command -v "$tool" >/dev/null && continue
        if [ "${CI:-}" = true ]; then
            fail "netpbm is missing (install netpbm)"
        else
            echo "SKIP: the $1 recipe (netpbm is missing)"
            skipped=yes
        fi
        return 1
    done
}

# ---- wbmp
wbmp_recipe=$(recipe wbmp)
if [ -z "$wbmp_recipe" ]; then
    fail "README.md has no wbmp recipe"
elif netpbm wbmp; then
    # name: how the PNG is made, its width, the WBMP's width
    for case in "grey:pgmramp -lr 37 10:37:40" "colour:ppmpat -gingham2 200 30:200:120" \
                "black-and-white:pbmmake -gray 64 20:64:64" "narrow:pgmramp -tb 3 5:3:8"; do
        IFS=: read -r name make width wide <<<"$case"
        dir=$work/wbmp-$name
        mkdir "$dir"
        $make | pnmtopng >"$dir/picture.png"
        run "$dir" "$wbmp_recipe"
        keep=$((width < wide ? width : wide))
        if [ "$status" != 0 ] || [ -n "$err" ] || [ ! -s "$dir/picture.wbmp" ]; then
            fail "wbmp $name: status $status, errors $(printf %q "$err")"
        elif [ "$(wbmptopbm "$dir/picture.wbmp" | pamfile -size)" != "$wide $(pngtopnm "$dir/picture.png" | pamfile -size | cut -d ' ' -f 2)" ]; then
            fail "wbmp $name: $(wbmptopbm "$dir/picture.wbmp" | pamfile -size), not $wide wide"
        elif ! cmp -s <(wbmptopbm "$dir/picture.wbmp" | pamcut -width=$keep) \
                      <(pngtopnm "$dir/picture.png" | ppmtopgm | pamthreshold -simple | pamtopnm | pamcut -width=$keep); then
            fail "wbmp $name: the WBMP is not the picture in black and white"
        elif [ $keep != "$wide" ] && [ "$(wbmptopbm "$dir/picture.wbmp" | pamcut -left=$keep | pamsumm -min -brief)" != 1 ]; then
            fail "wbmp $name: the padding is not white"
        elif [ "$(imgstrip "$dir/picture.wbmp" "$dir/picture.scrn")" != $'Done...\r' ]; then
            fail "wbmp $name: imgstrip does not convert the WBMP"
        else
            passed=$((passed + 1))
        fi
    done
fi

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
    : >"$tree/images/empty.wbmp"                                          # 0 bytes: status 3
    echo "not an image" >"$tree/images/notes.txt"
    # A second name for a good image: skipped, so that no two runs hold one file.
    ln -s "img 4.wbmp" "$tree/images/link.wbmp"

    run "$tree" "$folder"
    expected="images/empty.wbmp: status 3: Input file is too short!
images/logo-wide.wbmp: status 5: Wrong x size!"
    if [ "$status" != 123 ] || [ "$(sort <<<"$out")" != "$expected" ] || [ -n "$err" ]; then
        fail "folder with two failing images: status $status, output $(printf %q "$out"), errors $(printf %q "$err")"
    else
        passed=$((passed + 1))
    fi
    wrong=$(wrongly_converted "$tree" "${good[@]}")
    if [ $wrong != 0 ]; then
        fail "folder: $wrong of ${#good[@]} images converted wrongly or not at all"
    elif [ -e "$tree/images/logo-wide.scrn" ] || [ -e "$tree/images/empty.scrn" ] ||
         [ -e "$tree/images/notes.scrn" ] || [ -e "$tree/images/link.scrn" ]; then
        fail "folder: the failed images left other outputs than the README tells"
    else
        passed=$((passed + 1))
    fi

    # The same tree without its failing images: no output, status 0.
    rm "$tree/images/logo-wide.wbmp" "$tree/images/empty.wbmp"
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
if [ -z "$picture" ]; then
    fail "README.md has no picture recipe"
elif netpbm picture; then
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
