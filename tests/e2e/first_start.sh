#!/usr/bin/env bash
# The data folder at the very first start: the built program on a private desktop with a
# data folder that does not exist yet. Once its windows have loaded their pages and it has
# ended, every folder in the data folder is the user's alone (0700) and every file too
# (0600, an executable 0700), the web view's own ones among them (its cache, its storage,
# its HSTS file), which it makes after the start-up's tightening pass.
#
# Usage:
#   tests/e2e/first_start.sh [BUILD_DIR]
#   tests/e2e/first_start.sh --quilm FILE --recogniser FILE [--fixtures DIR]
# QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
# held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args first_start.sh -- "$@"
desktop_test_tools Xvfb openbox xdotool

desktop_test_world quilm-first-start
rm -rf "$work/data"
pulse_vars=()

show_diagnostics() {
  world_tails
  echo "--- the data folder"
  find "$work/data" -printf '%m %y %p\n' 2>/dev/null
}

# Every entry of the data folder (the folder itself too) whose mode is not private: a
# folder other than 0700, a file other than 0600 or 0700; "MODE TYPE PATH" a line.
open_entries() {
  find "$work/data/com.norvalstead.quilm" \( -type d ! -perm 0700 \) -printf '%m %y %p\n' \
    -o \( -type f ! -perm 0600 ! -perm 0700 \) -printf '%m %y %p\n'
}
web_folders_made() {
  local web="$data_dir/EBWebView"
  [[ -f "$web/cache/hsts-storage.sqlite" && -d "$web/storage" && -d "$web/cache/CacheStorage" ]]
}

echo "== desktop"
desktop_test_desktop
pass "Xvfb $DISPLAY, openbox"

echo "== the first start"
log_mark=0
quilm_start
wait_until 60 log_has "[startup] Quilm" || abort "no \"[startup]\" line in $log_file"
wait_until 60 main_window_up || abort "the main window did not show within 60 s"
check "the web view made its folders and its HSTS file" wait_until 60 web_folders_made
stop_quilm
open="$(open_entries)"
check_eq "every folder 0700 and every file 0600 after the first start" "" "$open"

desktop_test_end
