#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The recipes as shipped, the files in examples/ beside README.md, run as
# they are, with PROGRAM as the imgstrip on the PATH, and the README's
# one-line examples of them as printed:
#
# - picture-to-wbmp: PNG, JPEG, GIF and BMP pictures (grey, colour, black and
#   white, transparent, wide, narrow, tall, upper-case names), and with
#   ImageMagick compressed and transparent BMPs, transparent TIFF and WebP,
#   each read once by netpbm alone and once by ImageMagick: the WBMP is the
#   picture at half brightness, its transparent parts white, cut to 120
#   pixels (with --shrink scaled down, never up) or padded with white to a
#   multiple of 8; a picture the reader cannot read, a missing or broken
#   one, ends with status 1, a message and no file; a file of the WBMP's
#   name that is not this picture's WBMP is left as it is, with status 1;
# - convert-all: a tree of images, among them failing ones, an upper-case
#   name, a symbolic link and a screen image of the user's, converted in
#   parallel; each good image gives its screen image, each failing one the
#   line the README shows and no .scrn, the user's .scrn is left and
#   reported, and the command ends with status 1 (0 on a tree without
#   failures, where a second run finds nothing to do);
# - screen-to-png: a screen image turned back into a picture, which must be
#   the original WBMP's, beside the picture it was made from (never over
#   it), a picture taller than 127 pixels among them;
# - the examples of the manual page (docs/imgstrip.1 beside README), as
#   printed, with what the page says they print and write.
#
# With --windows, PROGRAM is imgstrip.exe and only examples/convert-all.bat
# runs, under wine (WINEPREFIX from the environment), with Windows line
# ends as the zip carries it, on names holding %, &, ^, !, ( and ): the
# failures printed with their full Windows paths, statuses and messages, the
# names converted, a .scrn of the user's left, and the batch file's status
# 1 with failures, 0 without.
#
#   readme_recipes_test.sh [--windows] PROGRAM README
#
# Exits 77 (skipped) when netpbm or ImageMagick is missing for the recipes
# that need it, unless CI=true, where that fails.
set -uo pipefail
windows=
if [ "${1:-}" = --windows ]; then
    windows=yes
    shift
fi
[ $# = 2 ] || { echo "usage: readme_recipes_test.sh [--windows] PROGRAM README" >&2; exit 2; }
program=$(realpath "$1") readme=$(realpath "$2")
examples=$(dirname "$readme")/examples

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
# listing DIR: the names in DIR, one line.
listing() { ls -A "$1" | sort | tr '\n' ' '; }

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

# ---- convert-all.bat, under wine
if [ -n "$windows" ]; then
    [ -f "$examples/convert-all.bat" ] || { echo "FAIL: no $examples/convert-all.bat"; exit 1; }
    tree=$work/batch
    mkdir -p "$tree/images/sub dir" "$tree/images/other"
    good=("images/a 1.wbmp" "images/sub dir/b-2.wbmp" "images/other/3.wbmp" "images/other/UPPER.WBMP"
          "images/100%.wbmp" "images/a^b!c.wbmp" "images/sub dir/(x) & y.wbmp" "images/p%PATH%q!x!.wbmp")
    for i in "${!good[@]}"; do
        wbmp "$tree/${good[$i]}" $((8 * (i + 1))) $((i + 2))
    done
    printf '\000\000\201\001\000' >"$tree/images/sub dir/logo-wide.wbmp"   # status 5
    printf '\000\000\201\001\000' >"$tree/images/bad & wide.wbmp"          # status 5
    : >"$tree/images/empty.wbmp"                                           # status 3
    : >"$tree/images/50%!(^).wbmp"                                         # status 3
    # A screen image of the user's, under the name an image's would have.
    wbmp "$tree/images/mine.wbmp" 16 2
    echo "the user's own" >"$tree/images/mine.scrn"
    sed 's/$/\r/' "$examples/convert-all.bat" >"$tree/convert-all.bat"
    # batch ARGUMENT...: the batch file run by wine's cmd in the tree; sets out and status.
    batch() {
        out=$(cd "$tree" && WINEPATH=$(winepath -w "$(dirname "$program")" 2>/dev/null) wine cmd /c convert-all.bat "$@" 2>"$work/err")
        status=$?
    }
    windows_name() { winepath -w "$tree/$1" 2>/dev/null; }
    batch images
    expected=$(printf '%s\n' "$(windows_name "images/50%!(^).wbmp"): status 3: Input file is too short!" \
                             "$(windows_name "images/bad & wide.wbmp"): status 5: Wrong x size!" \
                             "$(windows_name images/empty.wbmp): status 3: Input file is too short!" \
                             "$(windows_name images/mine.wbmp): $(windows_name images/mine.scrn) is there already: left as it is" \
                             "$(windows_name "images/sub dir/logo-wide.wbmp"): status 5: Wrong x size!" | sort)
    if [ "$(tr -d '\r' <<<"$out" | sort)" != "$expected" ] || [ "$status" != 1 ]; then
        fail "convert-all.bat: status $status, output $(printf %q "$out"), expected $(printf %q "$expected") and 1, errors $(cat "$work/err")"
    else
        passed=$((passed + 1))
    fi
    wrong=$(wrongly_converted "$tree" "${good[@]}")
    if [ $wrong != 0 ]; then
        fail "convert-all.bat: $wrong of ${#good[@]} images converted wrongly or not at all"
    elif [ -e "$tree/images/sub dir/logo-wide.scrn" ] || [ -e "$tree/images/empty.scrn" ] ||
         [ -e "$tree/images/bad & wide.scrn" ] || [ -e "$tree/images/50%!(^).scrn" ]; then
        fail "convert-all.bat: the failed images left screen images"
    elif [ "$(cat "$tree/images/mine.scrn")" != "the user's own" ]; then
        fail "convert-all.bat: the user's mine.scrn was written over"
    else
        passed=$((passed + 1))
    fi
    rm "$tree/images/sub dir/logo-wide.wbmp" "$tree/images/empty.wbmp" "$tree/images/bad & wide.wbmp" \
       "$tree/images/50%!(^).wbmp" "$tree/images/mine.wbmp"
    find "$tree" -name '*.scrn' -delete
    batch images
    if [ -n "$out" ] || [ "$status" != 0 ] || [ "$(wrongly_converted "$tree" "${good[@]}")" != 0 ]; then
        fail "convert-all.bat without failures: status $status, output $(printf %q "$out")"
    else
        passed=$((passed + 1))
    fi
    batch nothere
    if [ "$status" != 2 ] || [ "$(tr -d '\r' <<<"$out")" != "convert-all: nothere is not a folder" ]; then
        fail "convert-all.bat on a missing folder: status $status, output $(printf %q "$out")"
    else
        passed=$((passed + 1))
    fi
    echo "recipes under wine: $passed passed, $failed failed"
    [ $failed = 0 ]
    exit
fi

# needs WHAT TOOL...: whether the tools are on the PATH; fails in CI without them.
skipped=no
needs() {
    local what=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null && continue
        if [ "${CI:-}" = true ]; then
            fail "$what: $tool is missing"
        else
            echo "SKIP: $what ($tool is missing)"
            skipped=yes
        fi
        return 1
    done
}
netpbm=(pngtopnm pnmtopng ppmtopgm pamthreshold pamtopnm pamfile pnmpad pamcut pbmtowbmp wbmptopbm
        giftopnm ppmtogif jpegtopnm pnmtojpeg bmptopnm ppmtobmp ppmmake pamcomp ppmchange
        pgmramp pbmmake pamsumm pamscale pgmnoise)

# The two readers of picture-to-wbmp: netpbm alone, on a PATH of the
# system's programs without ImageMagick's convert, and ImageMagick.
mkdir "$work/plain" "$work/magick"
for tool in /usr/bin/* /bin/*; do
    case ${tool##*/} in convert | magick) continue ;; esac
    [ -e "$work/plain/${tool##*/}" ] || ln -s "$tool" "$work/plain/"
done
plain_path=$work/bin:$work/plain
magick=$(PATH=/usr/bin:/bin command -v convert || command -v convert || true)
if [ -n "$magick" ] && "$magick" -version 2>/dev/null | grep -q ImageMagick; then
    ln -s "$magick" "$work/magick/convert"
    magick_path=$work/bin:$work/magick:$work/plain
elif [ "${CI:-}" = true ]; then
    magick=
    fail "the recipes with ImageMagick: its convert is missing (Debian: imagemagick)"
else
    magick=
    echo "SKIP: the recipes with ImageMagick (its convert is missing; Debian: imagemagick)"
    skipped=yes
fi
readers=(netpbm)
[ -z "$magick" ] || readers+=(magick)

# ---- picture-to-wbmp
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
# The encoders that need ImageMagick: transparent (red) BMP of 32 bits a
# pixel, TIFF and WebP; an 8-bit BMP compressed with RLE.
im_bmp() { "$magick" "$1" -transparent red BMP:-; }
im_tiff() { "$magick" "$1" -transparent red TIFF:-; }
im_webp() { "$magick" "$1" -transparent red -define webp:lossless=true WEBP:-; }
im_rle() { "$magick" "$1" -type Palette -compress RLE BMP3:-; }
# picture_to_wbmp READER DIR ARGUMENT...: examples/picture-to-wbmp run in
# DIR with the reader's PATH; sets out, err and status.
picture_to_wbmp() {
    local reader=$1 dir=$2 path=$plain_path
    shift 2
    [ "$reader" = netpbm ] || path=$magick_path
    (cd "$dir" && PATH=$path "$examples/picture-to-wbmp" "$@" >"$work/out" 2>"$work/err")
    status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
}
# refused WHAT DIR LISTING: the last run ended with status 1 and a message
# of picture-to-wbmp and left DIR as LISTING; fails otherwise.
refused() {
    if [ "$status" != 1 ] || [[ $err != *picture-to-wbmp:* ]] || [ -n "$out" ]; then
        fail "$1: status $status, output $(printf %q "$out"), errors $(printf %q "$err")"
    elif [ "$(listing "$2")" != "$3" ]; then
        fail "$1: the folder holds $(listing "$2"), not $3"
    else
        passed=$((passed + 1))
    fi
}

if [ ! -x "$examples/picture-to-wbmp" ]; then
    fail "no examples/picture-to-wbmp that runs"
elif needs "the picture recipes (netpbm)" "${netpbm[@]}"; then
    # name: the picture (one whose name looks like an option among them),
    # how it is made from the PNM source.pnm, the width
    # of the WBMP, which readers convert it (the other refuses it), whether
    # red is its transparent colour (it would be black, not white, if the
    # transparency were lost).
    cases=("grey.png:pgmramp -lr 37 10:pnmtopng:40:both:"
           "transparent.png:stripes 200 30:pnmtopng -transparent=red:120:both:alpha"
           "PHOTO.JPG:pgmramp -tb 64 20:pnmtojpeg -quiet:64:both:"
           "photo.jpeg:stripes 30 9:pnmtojpeg -quiet:32:both:"
           "tall.gif:stripes 50 200:ppmtogif -quiet -transparent=red:56:both:alpha"
           "opaque.gif:pgmramp -lr 37 10:ppmtogif -quiet:40:both:"
           "-narrow.bmp:pgmramp -tb 3 5:ppmtobmp -quiet:8:both:"
           "Colour.Bmp:stripes 130 16:ppmtobmp -quiet:120:both:")
    [ -z "$magick" ] || cases+=("transparent.bmp:stripes 120 128:im_bmp:120:magick:alpha"
                                "grey-rle.bmp:pgmramp -lr 37 10:im_rle:40:magick:"
                                "transparent.tif:stripes 45 20:im_tiff:48:magick:alpha"
                                "transparent.webp:stripes 64 12:im_webp:64:magick:alpha")
    for reader in "${readers[@]}"; do
        for case in "${cases[@]}"; do
            IFS=: read -r name make encode wide who alpha <<<"$case"
            dir=$work/wbmp-$reader-$name
            mkdir "$dir"
            $make >"$dir/source.pnm"
            $encode "$dir/source.pnm" >"$dir/$name" 2>/dev/null
            picture_to_wbmp "$reader" "$dir" "$name"
            if [ "$who" = magick ] && [ "$reader" = netpbm ]; then
                refused "wbmp $name, netpbm alone" "$dir" "$(printf '%s\n' "$name" source.pnm | sort | tr '\n' ' ')"
                continue
            fi
            # What the picture shows: its decoded pixels (JPEG loses some,
            # and each reader decodes it its own way), the transparent
            # colour white.
            case $name:$reader in
                *.[Jj][Pp][Gg]:netpbm | *.jpeg:netpbm) jpegtopnm -quiet "$dir/$name" ;;
                *.[Jj][Pp][Gg]:magick | *.jpeg:magick) "$magick" "$dir/$name" ppm:- ;;
                *) if [ -n "$alpha" ]; then ppmchange red white "$dir/source.pnm"; else cat "$dir/source.pnm"; fi ;;
            esac | ppmtopgm | pamthreshold -simple | pamtopnm >"$work/expected.pbm"
            read -r width height < <(pamfile -size "$work/expected.pbm")
            keep=$((width < wide ? width : wide))
            what="wbmp $name, $reader"
            if [ "$status" != 0 ] || [ -n "$err$out" ] || [ ! -s "$dir/${name%.*}.wbmp" ]; then
                fail "$what: status $status, output $(printf %q "$out"), errors $(printf %q "$err")"
                continue
            fi
            made=$dir/${name%.*}.wbmp
            if [ "$(wbmptopbm "$made" | pamfile -size)" != "$wide $height" ]; then
                fail "$what: $(wbmptopbm "$made" | pamfile -size), not $wide by $height"
            elif ! cmp -s <(wbmptopbm "$made" | pamcut -width=$keep) <(pamcut -width=$keep "$work/expected.pbm"); then
                fail "$what: the WBMP is not the picture in black and white"
            elif [ $keep != "$wide" ] && [ "$(wbmptopbm "$made" | pamcut -left=$keep | pamsumm -min -brief)" != 1 ]; then
                fail "$what: the padding is not white"
            elif [ "$(imgstrip "$made" "$dir/picture.scrn")" != $'Done...\r' ] ||
                 ! tail -c +3 "$made" | cmp -s - "$dir/picture.scrn"; then
                fail "$what: imgstrip does not convert the WBMP"
            elif [ "$(listing "$dir")" != "$(printf '%s\n' "$name" "${name%.*}.wbmp" picture.scrn source.pnm | sort | tr '\n' ' ')" ]; then
                fail "$what: the recipe left other files: $(listing "$dir")"
            else
                passed=$((passed + 1))
            fi
        done

        # Pictures that cannot be read: missing, not a picture, cut short.
        dir=$work/broken-$reader
        mkdir "$dir"
        echo "not a picture" >"$dir/text.png"
        pgmnoise 60 60 | pnmtopng | head -c 1000 >"$dir/cut.png"
        pgmnoise 60 60 | pnmtojpeg -quiet | head -c 1000 >"$dir/cut.jpg"
        for name in missing.png text.png cut.png cut.jpg; do
            before=$(listing "$dir")
            picture_to_wbmp "$reader" "$dir" "$name"
            refused "wbmp of $name, $reader" "$dir" "$before"
        done

        # A WBMP of the user's is never written over, nor the picture itself.
        dir=$work/keep-$reader
        mkdir "$dir"
        stripes 20 10 | pnmtopng >"$dir/logo.png"
        wbmp "$dir/logo.wbmp" 16 4
        cp "$dir/logo.wbmp" "$work/users.wbmp"
        picture_to_wbmp "$reader" "$dir" logo.png
        refused "wbmp over the user's logo.wbmp, $reader" "$dir" "logo.png logo.wbmp "
        cmp -s "$dir/logo.wbmp" "$work/users.wbmp" || fail "wbmp, $reader: the user's logo.wbmp was written over"
        picture_to_wbmp "$reader" "$dir" logo.wbmp
        refused "wbmp of a WBMP, $reader" "$dir" "logo.png logo.wbmp "
        cmp -s "$dir/logo.wbmp" "$work/users.wbmp" || fail "wbmp, $reader: the WBMP given was written over"
        # Its own earlier result is no obstacle: made again, nothing changes.
        rm "$dir/logo.wbmp"
        picture_to_wbmp "$reader" "$dir" logo.png
        cp "$dir/logo.wbmp" "$work/first.wbmp"
        picture_to_wbmp "$reader" "$dir" logo.png
        if [ "$status" != 0 ] || [ -n "$err" ] || ! cmp -s "$dir/logo.wbmp" "$work/first.wbmp"; then
            fail "wbmp made twice, $reader: status $status, errors $(printf %q "$err")"
        else
            passed=$((passed + 1))
        fi

        # --shrink: a wide picture scaled down to 120, a narrow one never up.
        dir=$work/shrink-$reader
        mkdir "$dir"
        stripes 250 100 | pnmtopng >"$dir/wide.png"
        stripes 13 200 | pnmtopng >"$dir/narrow.png"
        for shape in wide:120x48 narrow:16x200; do
            picture_to_wbmp "$reader" "$dir" --shrink "${shape%:*}.png"
            size=$(wbmptopbm "$dir/${shape%:*}.wbmp" 2>/dev/null | pamfile -size | tr ' ' x)
            if [ "$status" != 0 ] || [ -n "$err" ] || [ "$size" != "${shape#*:}" ]; then
                fail "wbmp --shrink ${shape%:*}.png, $reader: status $status, $size, not ${shape#*:}, errors $(printf %q "$err")"
            else
                passed=$((passed + 1))
            fi
        done
    done
fi

# ---- convert-all
if [ ! -x "$examples/convert-all" ]; then
    fail "no examples/convert-all that runs"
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
    # A screen image of the user's, under the name an image's would have.
    wbmp "$tree/images/mine.wbmp" 16 2
    echo "the user's own" >"$tree/images/mine.scrn"

    run "$tree" "'$examples/convert-all' images"
    expected="images/empty.wbmp: status 3: Input file is too short!
images/logo-wide.wbmp: status 5: Wrong x size!
images/mine.wbmp: images/mine.scrn is there already and is not its screen image: left as it is"
    if [ "$status" != 1 ] || [ "$(sort <<<"$out")" != "$expected" ] || [ -n "$err" ]; then
        fail "convert-all with failing images: status $status, output $(printf %q "$out"), errors $(printf %q "$err")"
    else
        passed=$((passed + 1))
    fi
    wrong=$(wrongly_converted "$tree" "${good[@]}")
    if [ $wrong != 0 ]; then
        fail "convert-all: $wrong of ${#good[@]} images converted wrongly or not at all"
    elif [ -e "$tree/images/logo-wide.scrn" ] || [ -e "$tree/images/empty.scrn" ] ||
         [ -e "$tree/images/notes.scrn" ] || [ -e "$tree/images/link.scrn" ]; then
        fail "convert-all: the failed images left other outputs than the README tells"
    elif [ "$(cat "$tree/images/mine.scrn")" != "the user's own" ]; then
        fail "convert-all: the user's mine.scrn was written over"
    else
        passed=$((passed + 1))
    fi

    # The same tree without its failing images: no output, status 0, and
    # again so, with every screen image already there.
    rm "$tree/images/logo-wide.wbmp" "$tree/images/empty.wbmp" "$tree/images/mine.wbmp" "$tree/images/mine.scrn"
    find "$tree" -name '*.scrn' -delete
    for round in first second; do
        run "$tree" "'$examples/convert-all' images"
        converted=$(find "$tree" -name '*.scrn' | wc -l)
        if [ "$status" != 0 ] || [ -n "$out" ] || [ -n "$err" ] || [ "$converted" != ${#good[@]} ]; then
            fail "convert-all without failures, $round run: status $status, output $(printf %q "$out"), $converted of ${#good[@]} converted"
        else
            passed=$((passed + 1))
        fi
    done
    run "$tree" "'$examples/convert-all' nothere"
    [ "$status" = 2 ] && [ "$err" = "convert-all: nothere is not a folder" ] ||
        fail "convert-all on a missing folder: status $status, errors $(printf %q "$err")"
fi

# ---- screen-to-png
if [ ! -x "$examples/screen-to-png" ]; then
    fail "no examples/screen-to-png that runs"
elif needs "the screen image recipe (netpbm)" "${netpbm[@]}"; then
    for shape in 8:1 96:64 120:127 64:200; do
        dir=$work/picture-${shape/:/x}
        mkdir "$dir"
        wbmp "$dir/picture.wbmp" "${shape%:*}" "${shape#*:}"
        # The picture the WBMP was made from, which must stay as it is.
        echo "the user's picture" >"$dir/picture.png"
        imgstrip "$dir/picture.wbmp" "$dir/picture.scrn" >/dev/null
        run "$dir" "'$examples/screen-to-png' picture.scrn"
        if [ "$status" != 0 ] || [ -n "$err$out" ] || [ ! -s "$dir/picture.scrn.png" ]; then
            fail "screen-to-png $shape: status $status, errors $(printf %q "$err")"
        elif [ "$(cat "$dir/picture.png")" != "the user's picture" ]; then
            fail "screen-to-png $shape: picture.png was written over"
        elif ! cmp -s <(pngtopnm "$dir/picture.scrn.png") <(wbmptopbm "$dir/picture.wbmp"); then
            fail "screen-to-png $shape: the PNG is not the picture of the original WBMP"
        elif [ "$shape" = 64:200 ] && [ "$(od -An -tu1 -N3 "$dir/picture.scrn" | tr -s ' ')" != " 64 129 72" ]; then
            fail "screen-to-png $shape: the screen image does not begin 64 129 72, as the README says"
        else
            passed=$((passed + 1))
        fi
    done
    # Its own PNG again is no obstacle; another file of that name is left,
    # and so is a screen image netpbm cannot read, with no file made.
    run "$dir" "'$examples/screen-to-png' picture.scrn"
    [ "$status" = 0 ] && [ -z "$err" ] || fail "screen-to-png made twice: status $status, errors $(printf %q "$err")"
    echo "the user's own" >"$dir/picture.scrn.png"
    : >"$dir/empty.scrn"
    printf '\200\001\000' >"$dir/wide.scrn"
    for name in picture missing empty wide; do
        before=$(listing "$dir")
        run "$dir" "'$examples/screen-to-png' $name.scrn"
        if [ "$status" != 1 ] || [[ $err != screen-to-png:* ]] || [ "$(listing "$dir")" != "$before" ]; then
            fail "screen-to-png $name.scrn: status $status, errors $(printf %q "$err"), files $(listing "$dir")"
        else
            passed=$((passed + 1))
        fi
    done
    [ "$(cat "$dir/picture.scrn.png")" = "the user's own" ] || fail "screen-to-png: the user's picture.scrn.png was written over"
fi

# ---- the README's one-line examples, run as printed in a folder that has
# the examples, a picture, a folder of images and a screen image.
dir=$work/readme
mkdir -p "$dir/images"
ln -s "$examples" "$dir/examples"
if command -v pnmtopng >/dev/null; then stripes 20 10 | pnmtopng >"$dir/picture.png"; fi
wbmp "$dir/images/a.wbmp" 8 2
wbmp "$dir/picture.wbmp" 16 3
imgstrip "$dir/picture.wbmp" "$dir/picture.scrn" >/dev/null
rm "$dir/picture.wbmp"
for example in wbmp:picture.wbmp folder:images/a.scrn picture:picture.scrn.png; do
    code=$(recipe "${example%%:*}")
    if [ -z "$code" ] || [ "$(wc -l <<<"$code")" != 1 ]; then
        fail "README.md: the ${example%%:*} example is not one line: $(printf %q "$code")"
        continue
    fi
    [ "${example%%:*}" = folder ] || [ -f "$dir/picture.png" ] || continue
    run "$dir" "$code"
    if [ "$status" != 0 ] || [ -n "$err$out" ] || [ ! -s "$dir/${example#*:}" ]; then
        fail "README.md: $code: status $status, errors $(printf %q "$err"), no ${example#*:}"
    else
        passed=$((passed + 1))
    fi
done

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
if needs "the manual page's examples (netpbm)" "${netpbm[@]}"; then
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

echo "recipes: $passed passed, $failed failed"
[ $failed = 0 ] || exit 1
[ $skipped = no ] || exit 77
