#!/usr/bin/env bash
# Every relative link of README.md and docs/*.md leads to a file or folder of
# the checkout, and every #anchor to a heading of its page (GitHub's anchors:
# lower case, punctuation other than - and _ dropped, each blank a -, a
# repeated heading -1, -2, ...). Every "see X below" of quibor-pack --help and
# quibor-inspect --help names a heading of the README.
# usage: readme_links_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
export LC_ALL=C
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The anchors of a page's headings, one a line; code blocks don't count.
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced || !/^#+ / { next }
    {
      text = $0; sub(/^#+ +/, "", text); sub(/ +#* *$/, "", text)
      text = tolower(text); anchor = ""
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == " ") anchor = anchor "-"
        else if (c ~ /[a-z0-9_-]/ || c > "\177") anchor = anchor c
      }
      if (anchor in seen) { seen[anchor]++; print anchor "-" seen[anchor] } else { seen[anchor] = 0; print anchor }
    }' "$1"
}

# The link targets of a page, one a line, without code blocks and code
# spans; a paragraph is read whole, since a code span may go on over a line.
links() {
  awk '
    function take(text) {
      gsub(/`[^`]*`/, "", text)
      while (match(text, /\]\([^) ]+\)/)) {
        print substr(text, RSTART + 2, RLENGTH - 3)
        text = substr(text, RSTART + RLENGTH)
      }
    }
    /^[ \t]*(```|~~~)/ { take(paragraph); paragraph = ""; fenced = !fenced; next }
    fenced { next }
    /^[ \t]*$/ { take(paragraph); paragraph = ""; next }
    { paragraph = paragraph " " $0 }
    END { take(paragraph) }' "$1"
}

pages=("$source_dir/README.md" "$source_dir"/docs/*.md)
checked=0
for page in "${pages[@]}"; do
  [[ -f $page ]] || continue
  shown=${page#"$source_dir"/}
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    checked=$((checked + 1))
    path=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    if [[ -z $path ]]; then
      file=$page
    else
      file=$(dirname "$page")/$path
      [[ -e $file ]] || { fail "$shown links to $target: no $path"; continue; }
    fi
    if [[ -n $anchor ]]; then
      if [[ ! -f $file || $file != *.md ]]; then
        fail "$shown links to $target: an anchor into something that is no Markdown page"
      elif ! anchors "$file" | grep -qxF -- "$anchor"; then
        fail "$shown links to $target: no heading with the anchor #$anchor"
      fi
    fi
  done < <(links "$page")
done
((checked > 0)) || fail "no relative links found in the README and docs/ (is the link reader broken?)"

# The headings that the tools' --help refers the reader to.
headings=$(awk '/^[ \t]*(```|~~~)/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ +/, ""); print }' \
  "$source_dir/README.md")
for tool in quibor-pack quibor-inspect; do
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    grep -qxF -- "$name" <<<"$headings" ||
      fail "$tool --help says \"see $name below\", but the README has no heading \"$name\""
  done < <("$build/bin/$tool" --help | grep -o 'see [A-Z][A-Za-z -]* below' | sed 's/^see //; s/ below$//' | sort -u)
done

((status)) || echo "every relative link of the README and docs/ resolves, and every heading --help names exists"
exit "$status"
