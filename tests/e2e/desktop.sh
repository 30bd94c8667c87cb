#!/usr/bin/env bash
# The desktop as a user meets it, with the built program used as a user uses it: the
# floating record button over a composited desktop, clicks on it, closing and reopening
# the main window, a second start, a dark desktop, the countdown strip and the paste
# notice. Nothing inside the program knows it is being tested: the harness looks at the
# screen's pixels, the window manager's windows, the other application's text, exit
# codes and the log file.
#
# The desktop: Xvfb, openbox, xcompmgr (a compositor, so the transparent window shows what
# lies beneath it), trayer as the tray host while the cases need one, an isolated
# PulseAudio server with a virtual microphone, a GTK application of another process with
# a focused text entry (tests/paste/paste_target) and the recogniser stand-in
# (tests/whisper/fake_whisper_cli). Screenshots go to the temporary folder
# (QUILM_E2E_KEEP=1 keeps it).
#
# Cases:
#   1. The record button's window shows only the page's pixels: its area in idle after a
#      recording and a transcription equals its area in idle before.
#   2. A dictation started and ended by clicks on the button pastes into the application
#      that had the focus; the button never takes the focus.
#   3. Closing the main window hides it while a tray host runs; a second start brings it
#      back and ends with exit 0; a click on the tray icon brings it back where it was.
#   4. With no tray host, closing the main window ends the program with exit 0.
#   5. With GTK_THEME=Adwaita:dark the main window is never light and shows the page's
#      dark background from its first frame (not GTK's grey, not the light theme).
#   6. The countdown strip of the last 20 seconds of a recording fits in the window (the
#      wall clock of the program moved on by libfaketime, the timers untouched).
#   7. The paste notice (the program runs as an unprivileged user, the target as root, so
#      the paste is blocked) does not make the settings column scroll.
#   And over all the starts: the program printed no GDK or GTK critical (its output read).
#
# Usage:
#   tests/e2e/desktop.sh [BUILD_DIR]          programs from a build folder (default
#                                             build/release)
#   tests/e2e/desktop.sh --quilm FILE --recogniser FILE --target FILE --probe FILE \
#                        [--fixtures DIR]
# Every process it starts ends with it; the exit status is 0 only when every check held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args desktop.sh target probe -- "$@"
desktop_test_tools Xvfb openbox xcompmgr trayer xdotool xwininfo paplay pulseaudio setpriv
faketime_lib="$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)"
[[ -n "$faketime_lib" ]] || { echo "desktop.sh: libfaketime is not installed" >&2; exit 2; }

desktop_test_world quilm-desktop
chmod 711 "$work"
shots="$work/shots"
gate_file="$work/recogniser-gate"
mkdir -p "$shots"
# Every setting at its default but the floating button.
button_settings='{"accentColor": "#6366f1", "allowAnalytics": true, "allowSounds": true,
  "allowAutoUpdate": true, "allowNotifications": true, "notificationType": "system",
  "showDockIcon": true, "showTrayIcon": true, "showRecordButton": true,
  "startMinimized": false, "quitOnWindowClose": false, "theme": "system",
  "liveTranscriptionEnabled": false}'

trayer_pid=""
show_diagnostics() {
  world_tails
}

# --- the desktop -----------------------------------------------------------------------
echo "== desktop"
desktop_test_desktop
xcompmgr >"$XSESSION_DIR/xcompmgr.log" 2>&1 &
xsession_track "$!"

start_trayer() {
  trayer --edge bottom --align left --widthtype pixel --width 120 --height 32 \
    --transparent false >"$XSESSION_DIR/trayer.log" 2>&1 &
  trayer_pid=$!
  xsession_track "$trayer_pid"
  wait_until 10 panel_up
}
panel_window() { xwininfo -root -tree 2>/dev/null | awk '/"panel": \("panel" "trayer"\)/ {print $1; exit}'; }
panel_up() { [[ -n "$(panel_window)" ]]; }
start_trayer || abort "trayer did not start"
pass "Xvfb $DISPLAY, openbox, xcompmgr and trayer"

desktop_test_sound

target_start "$target_app" || abort "the target application did not start"
pass "target application with a focused entry (window $target_window)"

active_window() { xdotool getactivewindow 2>/dev/null; }

# --- the program and its windows -------------------------------------------------------
# The main window: the tray icon's window bears the same name, but is small.
main_window() {
  local id
  for id in $(x_search --onlyvisible --pid "$quilm_pid" --name '^Quilm$'); do
    geometry_of "$id"
    read -r _ _ w _ <<<"$WINDOW_GEOMETRY"
    ((w >= 400)) && { echo "$id"; return; }
  done
}
main_window_up() { [[ -n "$(main_window)" ]]; }
main_window_gone() { [[ -z "$(main_window)" ]]; }
# The window's client area on the screen as "X Y W H", in WINDOW_GEOMETRY.
geometry_of() {
  WINDOW_GEOMETRY="$(xwininfo -id "$1" 2>/dev/null | awk -F: '
    /Absolute upper-left X/ {x = $2} /Absolute upper-left Y/ {y = $2}
    /Width/ {w = $2} /Height/ {h = $2}
    END {printf "%d %d %d %d", x, y, w, h}')"
}
# main_window_at RECT: the main window shows with its client area at RECT ("X Y W H"); the
# last geometry read is in WINDOW_GEOMETRY.
main_window_at() {
  local id
  id="$(main_window)"
  [[ -n "$id" ]] && geometry_of "$id" && [[ "$WINDOW_GEOMETRY" == "$1" ]]
}
quilm_gone() { ! kill -0 "$quilm_pid" 2>/dev/null; }
# The exit status of the program once it has ended, in QUILM_STATUS.
reap_quilm() { wait "$quilm_pid" 2>/dev/null; QUILM_STATUS=$?; quilm_pid=""; }

# start_program CASE [NAME=VALUE...]: a fresh start with its log marked.
start_program() {
  log_mark="$(lines_of "$log_file")"
  quilm_start "${@:2}"
  wait_until 60 new_log_has "[startup] Quilm" || abort "$1: no \"[startup]\" line in $log_file"
  wait_until 30 main_window_up || abort "$1: the main window never appeared"
}

# The floating button: 100 x 100 at the bottom centre of the 1280 x 800 screen.
button_rect="590 620 100 100"
pill_idle="640 670"
pill_recording="640 658"
grab_button() { "$probe" grab $button_rect "$shots/$1.png"; }
# differing_pixels A B [X Y W H]: the number of pixels that differ.
differing_pixels() { "$probe" diff "$shots/$1.png" "$shots/$2.png" "${@:3}" | awk '{print $1}'; }
# differing_box A B: "X Y W H" of the box around the pixels that differ, for the messages.
differing_box() { "$probe" diff "$shots/$1.png" "$shots/$2.png" | awk '{print $3, $4, $5, $6}'; }
pointer_away() { xdotool mousemove 20 20; }
# The pill's look in a grab, from the colour of its face left of the icon (the idle pill
# sits lower than the others, so the spot lies inside all three): "idle" (dark grey),
# "recording" (red), "transcribing" (yellow), or the colour itself when it is none of
# them, as before the page paints and the window shows what lies beneath.
pill_look() {
  local colour r g b
  colour="$("$probe" colour "$shots/$1.png" 31 50)" || return 1
  r=$((16#${colour:1:2})) g=$((16#${colour:3:2})) b=$((16#${colour:5:2}))
  if ((r < 80 && g < 80 && b < 80)); then echo idle
  elif ((r > 180 && g < 110 && b < 110)); then echo recording
  elif ((r > 150 && g > 120 && b < 80)); then echo transcribing
  else echo "$colour"; fi
}
# button_shows NAME LOOK: grabs the button's area as NAME; true when the pill has LOOK.
button_shows() { grab_button "$1" && [[ "$(pill_look "$1")" == "$2" ]]; }
# button_settled NAME LOOK: button_shows, and a second grab a moment later has the same
# pixels, so a frame the page is still painting is not taken for the look.
button_settled() {
  button_shows "$1" "$2" && sleep 0.2 && grab_button "$1-again" &&
    (($(differing_pixels "$1" "$1-again") == 0))
}
# button_matches NAME REFERENCE: grabs the button's area as NAME; true when it differs
# from REFERENCE in at most 4 pixels.
button_matches() { grab_button "$1" && (($(differing_pixels "$2" "$1") <= 4)); }

# A dictation's parts. The recogniser stand-in prints TEXT; with HOLD it waits for the gate.
plan_text() {
  rm -f "$gate_file"
  if [[ "${2:-}" == hold ]]; then
    write_plan '{"default": {"text": " '"$1"'", "gate": "'"$gate_file"'"}}'
  else
    write_plan '{"default": {"text": " '"$1"'"}}'
  fi
}
alt_m_until() {
  local tries=10
  until xdotool key alt+m && wait_until 3 new_log_has "$1"; do
    ((--tries > 0)) || return 1
  done
}
dictation_done() { new_log_has "[Recording] paste outcome" || new_log_has "[Recording] transcribed: "; }

# --- 1 and 2: the floating button ------------------------------------------------------
echo "== program with the floating button"
world_settings "$button_settings"
start_program "button"
main_id="$(main_window)"
pass "started; main window $main_id"

echo "== 1. the button's window shows only the page's pixels"
xdotool windowminimize --sync "$main_id" 2>/dev/null
activate "$target_window" || abort "the target window could not be brought to the front"
pointer_away
# The button's window shows a few seconds after the main window, later still on a busy
# machine: the area is read until it shows the idle pill and holds still, the picture the
# one after the dictation is compared with.
wait_until 30 button_settled idle-before idle || abort "the button never showed its idle look ($(pill_look idle-before))"
plan_text "Held for the picture." hold
log_mark="$(lines_of "$log_file")"
alt_m_until "[Recording] started" || abort "Alt+M started no recording"
# Three seconds of sound, so the recording is not one without speech.
sleep 3
wait_until 10 button_shows recording recording
log_mark="$(lines_of "$log_file")"
xdotool key alt+m
wait_until 10 new_log_has "[Recording] stop requested" || abort "Alt+M did not stop the recording"
wait_until 10 button_shows transcribing transcribing
touch "$gate_file"
# The pill turns idle once the text is pasted, saved and announced: the last of these
# logs "[Recording] transcribed: ". Its look then takes a short transition, and on a
# busy machine the web view paints it later still, so the area is read until it shows
# idle again or the deadline passes.
wait_until 30 new_log_has "[Recording] transcribed: " || abort "the dictation never ended"
wait_until 10 button_matches idle-after idle-before
check "the recording shows on the button ($(differing_pixels idle-before recording) pixels differ)" \
  test "$(differing_pixels idle-before recording)" -gt 500
check "the transcribing look shows ($(differing_pixels recording transcribing) pixels differ from recording)" \
  test "$(differing_pixels recording transcribing)" -gt 200
check "idle again equals idle before ($(differing_pixels idle-before idle-after) pixels differ, within $(differing_box idle-before idle-after); the pill: $(pill_look idle-after))" \
  test "$(differing_pixels idle-before idle-after)" -le 4

echo "== 2. a dictation by clicks pastes into the application in front"
activate "$target_window" || abort "the target window could not be brought to the front"
read_target || abort "the target application stopped answering"
text_before="$TARGET_TEXT"
plan_text "Clicked into place."
log_mark="$(lines_of "$log_file")"
xdotool mousemove $pill_idle click 1
wait_until 10 new_log_has "[Recording] started" || abort "a click on the button started no recording"
sleep 0.5
check "the target keeps the focus after the click" is_active "$target_window"
sleep 2.5
xdotool mousemove $pill_recording click 1
pointer_away
wait_until 30 dictation_done || abort "the dictation never ended"
check "log: \"[Recording] paste outcome: pasted\"" wait_until 5 new_log_has "[Recording] paste outcome: pasted"
wait_until 10 target_text_differs "$text_before"
check_eq "the target's entry holds the text" "${text_before}Clicked into place." "$TARGET_TEXT"
check "the target still has the focus" is_active "$target_window"

# --- 3: closing, a second start, the tray ----------------------------------------------
echo "== 3. closing the main window with a tray host, a second start, the tray icon"
xdotool windowactivate --sync "$main_id" >/dev/null 2>&1
xdotool windowmove --sync "$main_id" 240 130 2>/dev/null
sleep 0.5
geometry_of "$main_id"
placed="$WINDOW_GEOMETRY"
"$probe" close "$main_id"
check "closing hides the main window" wait_until 10 main_window_gone
check "the program goes on running" quilm_alive
first_pid="$quilm_pid"
second_start "${pulse_vars[@]}"
check_eq "a second start ends with exit 0 ($(head -c 300 "$second_out"))" 0 "$second_status"
check "the second start brings the main window back" wait_until 10 main_window_up
check "the first copy goes on running" kill -0 "$first_pid"
wait_until 5 main_window_at "$placed"
check_eq "it comes back where it was" "$placed" "$WINDOW_GEOMETRY"

"$probe" close "$(main_window)"
wait_until 10 main_window_gone || fail "closing hid the main window again"
tray_icon="$(xwininfo -children -id "$(panel_window)" 2>/dev/null |
  awk '/^ +0x/ && /[0-9]+x[0-9]+\+/ {print $1; exit}')"
[[ -n "$tray_icon" ]] || abort "no tray icon in trayer"
xdotool mousemove --window "$tray_icon" 8 8 click 1
check "a click on the tray icon shows the main window" wait_until 10 main_window_up
wait_until 5 main_window_at "$placed"
check_eq "the tray shows it where it was" "$placed" "$WINDOW_GEOMETRY"

# --- 4: no tray host -------------------------------------------------------------------
echo "== 4. closing the main window with no tray host"
kill -TERM "$trayer_pid"
wait "$trayer_pid" 2>/dev/null
# The X server gives up the tray's selection with the tray's windows.
panel_gone() { ! panel_up; }
wait_until 10 panel_gone || abort "trayer's panel stayed on the screen"
"$probe" close "$(main_window)"
if wait_until 15 quilm_gone; then
  reap_quilm
  check_eq "the program ends with exit 0" 0 "$QUILM_STATUS"
else
  fail "the program still runs after its main window was closed with no tray host"
  stop_quilm
fi

# --- 5: a dark desktop -----------------------------------------------------------------
echo "== 5. a dark desktop: GTK_THEME=Adwaita:dark"
world_settings "$(sed 's/"showRecordButton": true/"showRecordButton": false/' <<<"$button_settings")"
log_mark="$(lines_of "$log_file")"
quilm_start GTK_THEME=Adwaita:dark
wait_until 60 main_window_up || abort "the main window never appeared"
geometry_of "$(main_window)"
mkdir -p "$shots/dark"
"$probe" frames $WINDOW_GEOMETRY 6000 50 "$shots/dark" >"$work/dark-frames.txt" ||
  fail "the main window could not be watched"
light_frames="$(awk '$2 > 25 {n++} END {print n + 0}' "$work/dark-frames.txt")"
frames="$(wc -l <"$work/dark-frames.txt")"
check "no light frame among $frames from the first ($(awk '$2 > 25 {printf "%s ms %s %%; ", $1, $2}' "$work/dark-frames.txt" | head -c 200))" \
  test "$light_frames" -eq 0
# A corner that the page leaves to its background: the window's own colour before the page
# paints, then the skeleton's and the dark theme's, all the same.
read -r _ _ dark_w dark_h <<<"$WINDOW_GEOMETRY"
other_colours="$(for frame in "$shots/dark"/frame-*.png; do
  colour="$("$probe" colour "$frame" $((dark_w - 6)) $((dark_h - 6)))"
  [[ "$colour" == "#111827" ]] || echo "${frame##*/} $colour"
done | head -n 5 | tr '\n' ' ')"
check_eq "every frame shows the page's dark background from the first" "" "$other_colours"
last_frame="$(ls "$shots/dark" | tail -n 1)"
check "the page ends dark ($("$probe" light "$shots/dark/$last_frame") % light)" \
  awk -v v="$("$probe" light "$shots/dark/$last_frame")" 'BEGIN {exit !(v < 25)}'
stop_quilm

# --- 6: the countdown strip ------------------------------------------------------------
echo "== 6. the countdown strip fits in the window"
world_settings "$button_settings"
clock_file="$work/clock-offset"
echo "+0" >"$clock_file"
start_program "countdown" LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$clock_file" \
  FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1
xdotool windowminimize --sync "$(main_window)" 2>/dev/null
activate "$target_window" || abort "the target window could not be brought to the front"
pointer_away
wait_until 30 button_shows countdown-idle idle || abort "countdown: the button never showed its idle look"
plan_text "Counted down."
alt_m_until "[Recording] started" || abort "Alt+M started no recording"
sleep 1.5
wait_until 10 button_shows countdown-none recording || abort "countdown: the button never showed the recording"
# The program's wall clock 3585 s on: the last 15 seconds of the hour. The strip (below
# the pill's halo) shows the seconds at the next tick of the countdown.
echo "+3585" >"$clock_file"
strip_rect="0 64 100 14"
strip_changed() { grab_button countdown && (($(differing_pixels countdown-none countdown $strip_rect) > 20)); }
wait_until 10 strip_changed
check "the strip shows the seconds left ($(differing_pixels countdown-none countdown $strip_rect) pixels differ)" \
  test "$(differing_pixels countdown-none countdown $strip_rect)" -gt 20
check "its left end lies inside the window" \
  test "$(differing_pixels countdown-idle countdown 0 0 2 100)" -eq 0
check "its right end lies inside the window" \
  test "$(differing_pixels countdown-idle countdown 98 0 2 100)" -eq 0
log_mark="$(lines_of "$log_file")"
xdotool key alt+m
wait_until 30 dictation_done
stop_quilm

# --- 7: the paste notice ---------------------------------------------------------------
echo "== 7. the paste notice does not make the settings column scroll"
# The program as an unprivileged user and the target as root: the paste is blocked.
nobody="$(id -u nobody)"
chmod 755 "$work/pulse"
chown -R nobody "$world_dir/app" "$world_dir/home" "$world_dir/data" "$world_dir/config" \
  "$world_dir/cache" "$world_dir/runtime"
world_settings "$(sed 's/"showRecordButton": true/"showRecordButton": false/' <<<"$button_settings")"
chown nobody "$data_dir/settings.json"
log_mark="$(lines_of "$log_file")"
quilm_pid=""
world_environment
setsid setpriv --reuid="$nobody" --regid="$(id -g nobody)" --clear-groups \
  env -i "${world_env[@]}" NO_AT_BRIDGE=1 "${pulse_vars[@]}" "$app_dir/quilm" \
  >>"$program_out" 2>&1 </dev/null &
quilm_pid=$!
wait_until 60 new_log_has "[startup] Quilm" || abort "notice: no \"[startup]\" line"
wait_until 30 main_window_up || abort "notice: the main window never appeared"
geometry_of "$(main_window)"
main_rect="$WINDOW_GEOMETRY"
xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1
# main_still NAME: grabs the main window as NAME; true when a grab half a second later
# shows the same, so a page still painting or scrolling is not taken for its end.
main_still() {
  "$probe" grab $main_rect "$shots/$1.png" && sleep 0.5 &&
    "$probe" grab $main_rect "$shots/$1-again.png" &&
    (($(differing_pixels "$1" "$1-again") == 0))
}
wait_until 20 main_still notice-none || abort "notice: the main window never held still"
activate "$target_window" || abort "the target window could not be brought to the front"
plan_text "Blocked on purpose."
alt_m_until "[Recording] started" || abort "Alt+M started no recording"
# Long enough for the capture's first buffers to arrive on a loaded machine: a recording
# that got none is "no speech" and never pastes.
sleep 3
xdotool key alt+m
wait_until 30 new_log_has "[Recording] transcribed: " || abort "the dictation never ended"
check "log: \"[Recording] paste outcome: copied-only reason=paste-blocked\"" \
  new_log_has "[Recording] paste outcome: copied-only reason=paste-blocked"
xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1
read -r mx my mw mh <<<"$main_rect"
wait_until 20 main_still notice || abort "notice: the main window never held still"
check "the notice shows ($(differing_pixels notice-none notice) pixels differ)" \
  test "$(differing_pixels notice-none notice)" -gt 500
# The wheel over the notice, then over the settings navigation.
for spot in "$((mx + mw / 2)) $((my + 20))" "$((mx + 150)) $((my + mh / 2))"; do
  xdotool mousemove $spot
  for _ in 1 2 3 4 5; do xdotool click 5; sleep 0.05; done
done
pointer_away
wait_until 20 main_still notice-wheeled || abort "notice: the main window never held still after the wheel"
check "nothing scrolled under the wheel ($(differing_pixels notice notice-wheeled) pixels differ)" \
  test "$(differing_pixels notice notice-wheeled)" -eq 0
stop_quilm

echo "== every start"
no_criticals() { ! grep -- "-CRITICAL" "$program_out"; }
check "the program printed no GDK or GTK critical" no_criticals

echo "== end"
desktop_test_end
