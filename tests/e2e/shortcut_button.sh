#!/usr/bin/env bash
# The floating record button after the recording shortcut was changed on the Keyboard
# page, used as a user uses it: the pages and the button are read the way a screen reader
# reads them (the accessibility bus, tests/e2e/screen_reader.py), controls are clicked
# with the real pointer where the screen reader says they are, keys are pressed with
# xdotool. Nothing inside the program knows it is being tested.
#
# The desktop: Xvfb, openbox, xcompmgr (so the transparent button window shows as a user
# sees it), a session bus with the accessibility bus, an isolated PulseAudio server whose
# default source is a virtual microphone, the recogniser stand-in
# (tests/whisper/fake_whisper_cli) and a GTK application of another process with a
# focused text entry (tests/paste/paste_target). Screenshots go to the temporary folder
# (QUILM_E2E_KEEP=1 keeps it).
#
#   1. With the button shown, Ctrl+Alt+D is set on the Keyboard page. A press of it starts
#      a dictation that the button shows: it reads "Stop recording", and a click on it ends
#      the dictation with the text pasted into the other application; no start fails.
#   2. With the button hidden, Ctrl+Alt+J is set on the page and still dictates (press,
#      press again). The button shown again then shows the next dictation of Ctrl+Alt+J,
#      and a click on it ends that one with its text pasted.
#
# Usage:
#   tests/e2e/shortcut_button.sh [BUILD_DIR]      programs from a build folder (default
#                                                 build/release)
#   tests/e2e/shortcut_button.sh --quilm FILE --recogniser FILE --target FILE
#                                [--fixtures DIR]
# Every process it starts ends with it; the exit status is 0 only when every check held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args shortcut_button.sh target screen-reader -- "$@"
desktop_test_tools Xvfb openbox xcompmgr xdotool import sox paplay pulseaudio
source "$here/screen.sh"

# --- the temporary world ---------------------------------------------------------------
desktop_test_world quilm-shortcut-button
shots="$work/shots"
mkdir -p "$shots"
desktop_test_speech 4
# Every setting at its default but the floating button.
world_default_settings showRecordButton=true

show_diagnostics() { screen_diagnostics; }

# --- the desktop -----------------------------------------------------------------------
echo "== desktop"
desktop_test_desktop
xcompmgr >"$XSESSION_DIR/xcompmgr.log" 2>&1 &
xsession_track "$!"
pass "Xvfb $DISPLAY, openbox, xcompmgr and the accessibility bus"

desktop_test_sound
pass "PulseAudio server with a virtual microphone"

target_start "$target_app" || abort "the target application did not start"

# --- the program, its pages and the button ---------------------------------------------
# button_named NAME [SECONDS]: the record button reads NAME (its accessible name).
button_named() { screen find "push button" "$1" "${2:-15}" >/dev/null; }
shot() { import -window root "$shots/$1.png" 2>/dev/null; }

# set_shortcut SHOWN KEYS TEXT: on the Keyboard page, the button that shows SHOWN is
# clicked and KEYS pressed; the page confirms the combination as TEXT.
set_shortcut() {
  open_page Settings
  click link Keyboard
  check "the button asks for keys" click_to "push button" "$1" "Press keys..."
  xdotool key "$2"
  check "the page confirms $3" shows "Recording shortcut set to $3." 30
  check_eq "keybinds.json: micRecord" "$3" "$(json_value "$data_dir/keybinds.json" micRecord)"
}

# start_by KEYS TEXT: the recogniser will say TEXT; the target gets the focus and KEYS is
# pressed (again if the press reached no page yet) until a recording has started, and
# speech plays into the microphone. The target's text before is in text_before.
# TEXT is the first chunk's and every later chunk says nothing: how long the dictation
# lasts (the screen reader's look-ups and the screenshot between the start and the click,
# slow on a loaded machine) decides whether the chunker cuts it in two, never what is
# pasted.
start_by() {
  local keys="$1" tries=3
  printf '{"default": {"text": ""}, "chunks": {"0": {"text": " %s"}}}\n' "$2" >"$plan_file"
  activate "$target_window" || abort "the target window could not be brought to the front"
  read_target || abort "the target application stopped answering"
  text_before="$TARGET_TEXT"
  log_mark="$(lines_of "$log_file")"
  until xdotool key "$keys" && wait_until 10 new_log_has "[Recording] toggle via shortcut, state=idle"; do
    ((--tries > 0)) || { fail "$keys reached no dictation"; return 1; }
  done
  wait_until 30 new_log_has "[Recording] started" || { fail "$keys started no recording"; return 1; }
  pulse_play "$work/pulse" "$speech" || { fail "paplay could not play"; return 1; }
}

# pasted TEXT: the target's entry holds what it held before and then TEXT.
pasted() {
  wait_until 60 target_text_differs "$text_before" || {
    fail "nothing reached the target"
    echo "--- the log since the press"
    since "$log_file" "$log_mark"
    return 1
  }
  check_eq "\"$1\" pasted into the other application" "$text_before$1" "$TARGET_TEXT"
}

# dictate_with_button KEYS TEXT SHOT: KEYS starts a dictation; the button must read
# "Stop recording" (screenshot SHOT), and a click on it ends the dictation with TEXT
# pasted. When the button does not show the recording, KEYS ends it instead.
dictate_with_button() {
  start_by "$1" "$2" || return 1
  local began="$SECONDS"
  if button_named "Stop recording" 20; then
    pass "the button reads \"Stop recording\" after $1"
    shot "$3"
    click "push button" "Stop recording"
    echo "        (clicked $((SECONDS - began)) s after the speech had played)"
  else
    local named="another name"
    button_named "Start recording" 0 && named="\"Start recording\""
    fail "the button reads \"Stop recording\" after $1 (it reads $named)"
    xdotool key "$1"
  fi
  pasted "$2"
  check "log: the button's click stopped the recording" \
    new_log_has "[Recording] stop requested: reason=button state=recording"
  check "the button reads \"Start recording\" once the dictation ended" button_named "Start recording" 30
  check "no start failed" bash -c '! grep -qF "[Recording] start failed" "$1"' _ "$log_file"
}

echo "== start"
start_quilm
pass "started, main window $main_window_id"
check "the record-button window shows" wait_until 30 button_window_shown
check "the button reads \"Start recording\"" button_named "Start recording" 30
# The first start shows the welcome; its button leads to the pages.
wait_until 20 heading_shown "Welcome to Quilm" || abort "no welcome at the first start"
shows "Granted" 30 || abort "the microphone row never read \"Granted\""
activate "$main_window_id" || abort "the main window could not be brought to the front"
click "push button" "Start using Quilm"
wait_until 20 heading_shown "History" || abort "\"Start using Quilm\" did not open the history"

echo "== 1. a shortcut set on the Keyboard page, with the button shown"
set_shortcut "Alt+M" ctrl+alt+d "Ctrl+Alt+D"
dictate_with_button ctrl+alt+d "Shown on the button." stop-recording

echo "== 2. a shortcut set while the button is hidden"
open_page Settings
click "toggle button" "Show floating record button"
check "the switch hides the button" wait_until 30 button_window_hidden
set_shortcut "Ctrl+Alt+D" ctrl+alt+j "Ctrl+Alt+J"
if start_by ctrl+alt+j "Dictated with the button hidden."; then
  xdotool key ctrl+alt+j
  pasted "Dictated with the button hidden."
fi
open_page Settings
click "toggle button" "Show floating record button"
check "the switch shows the button again" wait_until 30 button_window_shown
dictate_with_button ctrl+alt+j "Shown again on the button." stop-recording-after-hidden

echo "== end"
check "program still running" quilm_alive
desktop_test_end
