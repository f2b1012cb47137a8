#!/usr/bin/env bash
# The usage texts in the README are the tools' --help as they are: from the
# line "Usage: TOOL" to the end of its code block.
# usage: readme_usage_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
status=0
for program in bin/quibor-pack bin/quibor-inspect lib/quibor/native/quibor-verify; do
  tool=${program##*/}
  shown=$(awk -v start="Usage: $tool " 'index($0, start) == 1 { inside = 1 } inside && /^```/ { exit } inside' \
    "$source_dir/README.md")
  [[ -n $shown ]] || { echo "FAIL: the README shows no \"Usage: $tool\" block" >&2; status=1; continue; }
  if ! diff <(printf '%s\n' "$shown") <("$build/$program" --help) >&2; then
    echo "FAIL: the README's usage of $tool is not its --help (above: < README, > --help)" >&2
    status=1
  fi
done
((status)) || echo "the README shows the --help of quibor-pack, quibor-inspect and quibor-verify as they are"
exit "$status"
