#!/usr/bin/env bash
# install_test.sh BUILD_DIR
#
# `cmake --install` puts exactly the program, its desktop entry and its icons
# under the prefix; the entry passes desktop-file-validate and its Exec names
# the installed program: quoted when the prefix holds a blank or a dollar
# sign, and without the staging directory when DESTDIR is set. Launched
# through GIO (as a desktop does), the entry starts the installed program,
# which ends at once with no display to open its window on.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0

app=com.orvandelkast.desktop
expected_files() {
  local prefix=$1
  {
    echo "$prefix/bin/vlm-ssh-client"
    echo "$prefix/share/applications/$app.desktop"
    for size in 16 32 48 64 128 256; do echo "$prefix/share/icons/hicolor/${size}x${size}/apps/$app.png"; done
    echo "$prefix/share/icons/hicolor/scalable/apps/$app.svg"
  } | sort
}

# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    echo "not ok - $1"
    diff <(echo "$2") <(echo "$3") | sed 's/^/    /' || true
    failed=1
  fi
}

# install CASE STAGE_DIR PREFIX EXPECTED_EXEC
install_case() {
  local name=$1 stage=$2 prefix=$3 exec=$4
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  local installed=$stage$prefix
  check "$name: the files installed" "$(expected_files "$installed")" "$(find "$root" -type f -o -type l | sort)"
  local entry=$installed/share/applications/$app.desktop
  check "$name: desktop-file-validate" "" "$(desktop-file-validate "$entry" 2>&1)"
  check "$name: Exec" "Exec=$exec" "$(grep '^Exec=' "$entry")"
  check "$name: the program is executable" "yes" "$([ -x "$installed/bin/vlm-ssh-client" ] && echo yes)"
  check "$name: the SVG is the source" "" "$(cmp "$installed/share/icons/hicolor/scalable/apps/$app.svg" \
    "$(dirname "$0")/../../desktop/icon.svg" 2>&1)"
  if [ -z "$stage" ]; then
    check "$name: gio launch starts the program" "vlm-ssh-client: cannot open the window: no display" \
      "$(env -u DISPLAY -u WAYLAND_DISPLAY gio launch "$entry" 2>&1)"
  fi
  rm -rf "${root:?}"/*
}

install_case "a prefix with a blank and a dollar sign" "" "$root/my \$apps" "\"$root/my \\\\\$apps/bin/vlm-ssh-client\""
install_case "a staged install" "$root/stage" "/usr/local" "/usr/local/bin/vlm-ssh-client"

exit $failed
