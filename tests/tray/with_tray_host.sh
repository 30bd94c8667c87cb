#!/usr/bin/env bash
# Runs a command in a private X session with trayer as the system-tray host; the session
# and trayer end with this script.
set -u
source "$(dirname "$0")/../support/xsession.sh"
xsession_start || exit 1
trayer --edge bottom --align left --widthtype pixel --width 120 --height 32 \
  --transparent false >"$XSESSION_DIR/trayer.log" 2>&1 &
xsession_track "$!"
_xsession_wait_for 20 bash -c 'xprop -root _NET_SUPPORTED >/dev/null 2>&1 &&
  xwininfo -root -tree | grep -q "\"panel\""' ||
  { _xsession_fail "trayer showed no \"panel\" window on $DISPLAY within 20 s"; exit 1; }
"$@"
