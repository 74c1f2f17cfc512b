#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The recipes of README.md, taken from it and run exactly as printed, with
# PROGRAM as the imgstrip on the PATH:
#
# - wbmp: PNG, JPEG, GIF and BMP pictures (grey, colour, black and white,
#   transparent, wide, narrow, tall, upper-case names), the recipe's first
#   line changed to each picture's name alone, made into WBMPs that imgstrip
#   converts, each the picture at half brightness with its transparent parts
#   white, cut to 120 pixels or padded with white to a multiple of 8;
# - folder: a tree of images, among them failing ones, an upper-case name
#   and a symbolic link, converted in parallel; each good image gives its
#   screen image, each failing one the line the README shows and no empty
#   screen image, and the command ends with status 123 (0 on a tree without
#   failures);
# - picture: a screen image turned back into a picture, which must be the
#   original WBMP's, a picture taller than 127 pixels among them;
# - the examples of the manual page (docs/imgstrip.1 beside README), as
#   printed, with what the page says they print and write.
#
# With --windows, PROGRAM is imgstrip.exe and only the batch recipe runs,
# under wine (WINEPREFIX from the environment): folder-batch, the folder
# recipe's failures printed with their full Windows paths, statuses and
# messages, an upper-case name converted, and the batch file's status 1 with
# failures, 0 without.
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
        tail -c +3 "$tree/$name" | cmp -s - "$tree/${name%.*}.scrn" || wrong=$((wrong + 1))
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
# wbmp FILE WIDTH HEIGHT: a type 0 WBMP of random rows, its width and
# height as WBMP numbers (seven bits a byte, the high bit set on all but
# the last).
wbmp() {
    number() {
        local n=$1 bytes
        bytes=$(printf '\\%03o' $((n & 127)))
        while [ $((n >>= 7)) != 0 ]; do bytes=$(printf '\\%03o' $((n & 127 | 128)))$bytes; done
        printf "$bytes"
    }
    { printf '\000\000'; number "$2"; number "$3"; head -c $((($2 + 7) / 8 * $3)) /dev/urandom; } >"$1"
}

# ---- folder-batch, under wine
if [ -n "$windows" ]; then
    batch=$(recipe folder-batch)
    [ -n "$batch" ] || { echo "FAIL: README.md has no folder-batch recipe"; exit 1; }
    tree=$work/batch
    mkdir -p "$tree/images/sub dir" "$tree/images/other"
    good=("images/a 1.wbmp" "images/sub dir/b-2.wbmp" "images/other/3.wbmp" "images/other/UPPER.WBMP")
    for i in "${!good[@]}"; do
        wbmp "$tree/${good[$i]}" $((8 * (i + 1))) $((i + 2))
    done
    printf '\000\000\201\001\000' >"$tree/images/sub dir/logo-wide.wbmp"   # status 5
    : >"$tree/images/empty.wbmp"                                           # status 3
    sed 's/$/\r/' <<<"$batch" >"$tree/convert-all.bat"
    # batch: the batch file run by wine's cmd in the tree; sets out and status.
    batch() {
        out=$(cd "$tree" && WINEPATH=$(winepath -w "$(dirname "$program")" 2>/dev/null) wine cmd /c convert-all.bat 2>"$work/err")
        status=$?
    }
    batch
    expected="$(winepath -w "$tree/images/empty.wbmp" 2>/dev/null): status 3: Input file is too short!
$(winepath -w "$tree/images/sub dir/logo-wide.wbmp" 2>/dev/null): status 5: Wrong x size!"
    if [ "$(tr -d '\r' <<<"$out" | sort)" != "$expected" ] || [ "$status" != 1 ]; then
        fail "folder-batch: status $status, output $(printf %q "$out"), expected $(printf %q "$expected") and 1, errors $(cat "$work/err")"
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
    rm "$tree/images/sub dir/logo-wide.wbmp" "$tree/images/empty.wbmp"
    batch
    if [ -n "$out" ] || [ "$status" != 0 ]; then
        fail "folder-batch without failures: status $status, output $(printf %q "$out")"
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
                giftopnm ppmtogif jpegtopnm pnmtojpeg bmptopnm ppmtobmp ppmmake pamcomp ppmchange \
                pgmramp pbmmake pamsumm; do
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
# stripes WIDTH HEIGHT: a PPM of black, red and white stripes, slanting.
stripes() {
    awk -v w="$1" -v h="$2" 'BEGIN {
        print "P3", w, h, 255
        for (y = 0; y < h; y++) {
            for (x = 0; x < w; x++) { c = (int(x / 3) + y) % 3; printf "%s ", c == 0 ? "0 0 0" : c == 1 ? "255 0 0" : "255 255 255" }
            print ""
        }
    }'
}
wbmp_recipe=$(recipe wbmp)
if [ -z "$wbmp_recipe" ] || [ "$(head -n 1 <<<"$wbmp_recipe")" != picture=picture.png ]; then
    fail "README.md has no wbmp recipe that begins picture=picture.png"
elif netpbm wbmp; then
    # name: the picture, how it is made from the PNM source.pnm, the width
    # of the WBMP. Red is the transparent colour where there is one (it
    # would be black, not white, if the transparency were lost).
    for case in "grey.png:pgmramp -lr 37 10:pnmtopng:40" \
                "transparent.png:stripes 200 30:pnmtopng -transparent=red:120" \
                "PHOTO.JPG:pgmramp -tb 64 20:pnmtojpeg -quiet:64" \
                "photo.jpeg:stripes 30 9:pnmtojpeg -quiet:32" \
                "tall.gif:stripes 50 200:ppmtogif -quiet -transparent=red:56" \
                "opaque.gif:pgmramp -lr 37 10:ppmtogif -quiet:40" \
                "narrow.bmp:pgmramp -tb 3 5:ppmtobmp -quiet:8" \
                "Colour.Bmp:stripes 130 16:ppmtobmp -quiet:120"; do
        IFS=: read -r name make encode wide <<<"$case"
        dir=$work/wbmp-$name
        mkdir "$dir"
        $make >"$dir/source.pnm"
        $encode "$dir/source.pnm" >"$dir/$name" 2>/dev/null
        # What the picture shows: its decoded pixels (JPEG loses some), the
        # transparent colour white.
        case $name in
            *.[Jj][Pp][Gg] | *.jpeg) jpegtopnm -quiet "$dir/$name" ;;
            transparent.png | tall.gif) ppmchange red white "$dir/source.pnm" ;;
            *) cat "$dir/source.pnm" ;;
        esac | ppmtopgm | pamthreshold -simple | pamtopnm >"$dir/expected.pbm"
        read -r width height < <(pamfile -size "$dir/expected.pbm")
        keep=$((width < wide ? width : wide))
        run "$dir" "picture=$name${wbmp_recipe#picture=picture.png}"
        if [ "$status" != 0 ] || [ -n "$err" ] || [ ! -s "$dir/picture.wbmp" ]; then
            fail "wbmp $name: status $status, errors $(printf %q "$err")"
        elif [ "$(wbmptopbm "$dir/picture.wbmp" | pamfile -size)" != "$wide $height" ]; then
            fail "wbmp $name: $(wbmptopbm "$dir/picture.wbmp" | pamfile -size), not $wide by $height"
        elif ! cmp -s <(wbmptopbm "$dir/picture.wbmp" | pamcut -width=$keep) <(pamcut -width=$keep "$dir/expected.pbm"); then
            fail "wbmp $name: the WBMP is not the picture in black and white"
        elif [ $keep != "$wide" ] && [ "$(wbmptopbm "$dir/picture.wbmp" | pamcut -left=$keep | pamsumm -min -brief)" != 1 ]; then
            fail "wbmp $name: the padding is not white"
        elif [ "$(imgstrip "$dir/picture.wbmp" "$dir/picture.scrn")" != $'Done...\r' ] ||
             ! tail -c +3 "$dir/picture.wbmp" | cmp -s - "$dir/picture.scrn"; then
            fail "wbmp $name: imgstrip does not convert the WBMP"
        elif [ "$(ls "$dir" | sort | tr '\n' ' ')" != "$(printf '%s\n' "$name" expected.pbm picture.scrn picture.wbmp source.pnm | sort | tr '\n' ' ')" ]; then
            fail "wbmp $name: the recipe left other files: $(ls "$dir" | tr '\n' ' ')"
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
    wbmp "$tree/images/other/UPPER.WBMP" 16 3
    good+=("images/other/UPPER.WBMP")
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
    for shape in 8:1 96:64 120:127 64:200; do
        dir=$work/picture-${shape/:/x}
        mkdir "$dir"
        wbmp "$dir/source.wbmp" "${shape%:*}" "${shape#*:}"
        imgstrip "$dir/source.wbmp" "$dir/picture.scrn" >/dev/null
        run "$dir" "$picture"
        if [ "$status" != 0 ] || [ -n "$err" ] || [ ! -s "$dir/picture.png" ]; then
            fail "picture $shape: status $status, errors $(printf %q "$err")"
        elif ! cmp -s <(pngtopnm "$dir/picture.png") <(wbmptopbm "$dir/source.wbmp"); then
            fail "picture $shape: the PNG is not the picture of the original WBMP"
        elif [ "$shape" = 64:200 ] && [ "$(od -An -tu1 -N3 "$dir/picture.scrn" | tr -s ' ')" != " 64 129 72" ]; then
            fail "picture $shape: the screen image does not begin 64 129 72, as the README says"
        else
            passed=$((passed + 1))
        fi
    done
fi

# ---- the manual page's examples, as Linux shows them
# examples: the code blocks of docs/imgstrip.1's EXAMPLES, roff escapes
# undone, blocks separated by a line "----".
examples() {
    awk '/^\.SH EXAMPLES/ { on = 1; next }
         on && /^\.SH/ { exit }
         on && /^\.if \\n\[windows\]/ { skip = 1 }
         on && skip { if (/^\.\\}/) skip = 0; next }
         on && /^\.nf/ { code = 1; next }
         on && /^\.fi/ { code = 0; print "----"; next }
         on && code { print }' "$(dirname "$readme")/docs/imgstrip.1" |
        sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g'
}
if netpbm manual; then
    dir=$work/manual
    mkdir "$dir"
    blocks=() block=
    while IFS= read -r line; do
        if [ "$line" = ---- ]; then blocks+=("$block") block=; else block+="$line"$'\n'; fi
    done < <(examples)
    if [ ${#blocks[@]} != 3 ]; then
        fail "manual: ${#blocks[@]} examples, not the three this test knows"
    else
        before=$failed
        run "$dir" "${blocks[0]}"
        [ "$status" = 0 ] && [ "$out" = $'Done...\r' ] && [ "$(wc -c <"$dir/white.scrn")" = 258 ] &&
            [ "$(od -An -tu1 -N2 "$dir/white.scrn" | tr -s ' ')" = " 64 32" ] ||
            fail "manual: the white image: status $status, output $(printf %q "$out")"
        run "$dir" "${blocks[1]}"
        [ "$status" = 0 ] && [ -z "$out$err" ] || fail "manual: the image does not come back: $(printf %q "$out$err")"
        run "$dir" "${blocks[2]}"
        [ "$out" = $'Wrong x size!\r\nThis must be multiple of 8 (8,16,24,...) and no more than 240 pixels\r\n5' ] &&
            [ -f "$dir/wide.scrn" ] && [ ! -s "$dir/wide.scrn" ] ||
            fail "manual: the wide image: output $(printf %q "$out")"
        [ $failed != $before ] || passed=$((passed + 1))
    fi
fi

echo "README recipes: $passed passed, $failed failed"
[ $failed = 0 ] || exit 1
[ $skipped = no ] || exit 77
