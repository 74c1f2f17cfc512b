#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every relative link in README.md and docs/*.md resolves: to a file or
# directory of the repository and, where it names an anchor, to a heading of
# that Markdown file (the anchors GitHub makes: lower case, punctuation
# dropped, blanks as hyphens, -1, -2, ... for repeated headings).
#
#   doc_links_test.sh SOURCE_DIR
set -uo pipefail
[ $# = 1 ] || { echo "usage: doc_links_test.sh SOURCE_DIR" >&2; exit 2; }
cd "$1" || exit 2

# anchors FILE: the anchors of FILE's headings, one a line (fenced code skipped).
anchors() {
    awk '/^```/ { fenced = !fenced; next }
         !fenced && /^#+ / {
             text = $0; sub(/^#+ +/, "", text); text = tolower(text)
             gsub(/[^a-z0-9 _-]/, "", text); gsub(/ /, "-", text)
             if (text in seen) { seen[text]++; text = text "-" seen[text] } else seen[text] = 0
             print text
         }' "$1"
}
# links FILE: the targets of FILE's inline links [text](target), outside code.
links() {
    awk '/^```/ { fenced = !fenced; next }
         !fenced {
             line = $0; gsub(/`[^`]*`/, "", line)
             while (match(line, /\]\([^) ]+\)/)) {
                 print substr(line, RSTART + 2, RLENGTH - 3)
                 line = substr(line, RSTART + RLENGTH)
             }
         }' "$1"
}

failed=0 checked=0
for doc in README.md docs/*.md; do
    [ -f "$doc" ] || continue
    while read -r target; do
        case $target in
            http://* | https://* | mailto:*) continue ;;
        esac
        checked=$((checked + 1))
        path=${target%%#*} anchor=
        [[ $target == *"#"* ]] && anchor=${target#*#}
        if [ -z "$path" ]; then
            file=$doc
        else
            file=$(dirname "$doc")/$path
        fi
        if [ ! -e "$file" ]; then
            echo "$doc: $target: no such file"
            failed=$((failed + 1))
        elif [ -n "$anchor" ] && ! anchors "$file" | grep -qxF -- "$anchor"; then
            echo "$doc: $target: no heading with that anchor in $file"
            failed=$((failed + 1))
        fi
    done < <(links "$doc")
done
echo "document links: $checked checked, $failed broken"
[ $failed = 0 ]
