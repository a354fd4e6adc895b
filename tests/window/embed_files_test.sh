#!/usr/bin/env bash
# embed_files_test.sh VLM_EMBED_FILES
#
# vlm-embed-files takes the interface's built files as the page names them:
# its script and stylesheet, then the scripts those import, in that order;
# a script nothing names, a second stylesheet or a stray file fails the build.
set -euo pipefail
tool=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0

# dist NAME: a built interface whose script imports the terminal's script.
dist() {
  local dir="$root/$1"
  mkdir -p "$dir/assets"
  printf '<script type="module" crossorigin src="/assets/index-A.js"></script><link rel="stylesheet" href="/assets/index-B.css"><div id="root"></div>' > "$dir/index.html"
  printf 'import("./mountTerminal-C.js")' > "$dir/assets/index-A.js"
  printf 'export const t = 1' > "$dir/assets/mountTerminal-C.js"
  printf 'body{}' > "$dir/assets/index-B.css"
  echo "$dir"
}

# embeds NAME DIR EXPECTED_KEYS: the table holds EXPECTED_KEYS in order
# ("refused" when the tool must fail).
embeds() {
  local keys
  if keys=$("$tool" "$2" "$root/table.cpp" 2>/dev/null | sed -n 's/^embedded \([^ ]*\) .*/\1/p' | tr '\n' ' '); then :; else keys=refused; fi
  if [ "$keys" = "$3" ]; then
    echo "ok - $1"
  else
    echo "not ok - $1: expected '$3', got '$keys'"
    failed=1
  fi
}

embeds 'the page, its script and stylesheet, then the imported script' "$(dist whole)" \
  '/assets/index-A.js /index.html /assets/index-B.css /assets/mountTerminal-C.js '

stray=$(dist stray)
printf 'x' > "$stray/assets/unused-D.js"
embeds 'a script that nothing names is refused' "$stray" refused

second=$(dist second)
printf 'p{}' > "$second/assets/other-E.css"
embeds 'a second stylesheet is refused' "$second" refused

other=$(dist other)
printf 'x' > "$other/notes.txt"
embeds 'a file outside assets/ is refused' "$other" refused

unnamed=$(dist unnamed)
sed -i 's|/assets/index-A.js|/assets/main.js|' "$unnamed/index.html"
embeds 'a page that names no script of assets/ is refused' "$unnamed" refused

exit $failed
