#!/usr/bin/env bash
# The settings pages and the first-run welcome of the built program, used as a user uses
# them: the pages are read the way a screen reader reads them (the accessibility bus,
# tests/e2e/screen_reader.py), controls are clicked with the real pointer where the
# screen reader says they are, keys are pressed with xdotool, and the program is
# restarted between steps. Nothing inside the program knows it is being tested.
#
# The desktop: Xvfb, openbox, a session bus with the accessibility bus, an isolated
# PulseAudio server whose default source is a virtual microphone, the recogniser stand-in
# (tests/whisper/fake_whisper_cli), a GTK application of another process with a focused
# text entry (tests/paste/paste_target) and another X client that holds a key grab
# (tests/e2e/key_holder).
#
#   1. First start: the welcome on the Permissions page; the microphone test's texts for
#      speech and for silence, with nothing pasted or saved; still the welcome after a
#      restart; "Start using Quilm" opens the history, also after the next restart.
#   2. The floating-button switch shows and hides the 100 x 100 window at once, and the
#      choice holds across a restart.
#   3. A shortcut captured on the Keyboard page (Ctrl+Alt+D) runs a whole dictation into
#      the other application while Alt+M does nothing, and still after a restart.
#   4. A combination that another client holds: the page's failure message, keybinds.json
#      unchanged, and the previous shortcut still dictates.
#   5. Damaged files: a broken keybinds.json and a settings.json with wrong types give the
#      defaults and stay as they were; unknown keys are ignored; an accelerator that
#      cannot be registered gives way to Alt+M with one warning, stays in keybinds.json,
#      and the Keyboard page can set a new one.
#
# Usage:
#   tests/e2e/pages.sh [BUILD_DIR]          programs from a build folder (default
#                                           build/release)
#   tests/e2e/pages.sh --quilm FILE --recogniser FILE --target FILE --key-holder FILE
#                      [--fixtures DIR]
# QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
# held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args pages.sh target key-holder screen-reader -- "$@"
desktop_test_tools Xvfb openbox xdotool xclip sqlite3 sox paplay pulseaudio
source "$here/screen.sh"

# --- the temporary world ---------------------------------------------------------------
desktop_test_world quilm-pages
desktop_test_speech 4

holder_pid=""

cleanup() {
  local status=$?
  [[ -n "$holder_pid" ]] && { exec 5>&-; wait "$holder_pid" 2>/dev/null; }
  world_end "$status"
}

show_diagnostics() { screen_diagnostics; }

# --- the desktop -----------------------------------------------------------------------
echo "== desktop"
desktop_test_desktop
pass "Xvfb $DISPLAY, openbox and the accessibility bus"

desktop_test_sound
pass "PulseAudio server with a virtual microphone"

target_start "$target_app" || abort "the target application did not start"

# --- the program and its windows -------------------------------------------------------
# button_shows NAME: a button of that name is on the screen.
button_shows() { screen find "push button" "$1" 15 >/dev/null; }

# dictate KEYS TRIES TEXT: KEYS (tried up to TRIES times until the program answers), speech
# into the microphone, KEYS again; the recogniser says TEXT, which must reach the target.
# A try waits 5 s for the press to reach the page and the last one 30 s, so a press still
# being handled on a busy machine is never followed by another that would stop it.
dictate() {
  local keys="$1" tries="$2" text="$3" window
  printf '{"default": {"text": " %s"}}\n' "$text" >"$plan_file"
  activate "$target_window" || abort "the target window could not be brought to the front"
  log_mark="$(lines_of "$log_file")"
  read_target || abort "the target application stopped answering"
  local before="$TARGET_TEXT"
  while :; do
    window=5
    ((tries > 1)) || window=30
    xdotool key "$keys" && wait_until "$window" new_log_has "[Recording] toggle via shortcut, state=idle" && break
    ((--tries > 0)) || { fail "$keys reached no dictation"; return 1; }
  done
  wait_until 30 new_log_has "[Recording] started" || { fail "$keys started no recording"; return 1; }
  pulse_play "$work/pulse" "$speech" || { fail "paplay could not play"; return 1; }
  xdotool key "$keys"
  wait_until 60 target_text_differs "$before" || {
    fail "nothing reached the target after $keys"
    echo "--- the log since the first press"
    tail -n "+$((log_mark + 1))" "$log_file" 2>/dev/null
    return 1
  }
  check_eq "$keys: \"$text\" dictated into the other application" "$before$text" "$TARGET_TEXT"
}

# setting_is KEY VALUE: settings.json holds KEY = VALUE (as Python prints it); a switch
# saves a moment after its click.
setting_is() { [[ "$(json_value "$data_dir/settings.json" "$1")" == "$2" ]]; }

# A press of KEYS in the other application starts nothing.
ignored() {
  activate "$target_window" || abort "the target window could not be brought to the front"
  log_mark="$(lines_of "$log_file")"
  xdotool key "$1"
  ! wait_until 3 new_log_has "[Recording] toggle via"
}

echo "== 1. first start: the welcome, the microphone test, onboarding"
start_quilm
pass "started, main window $main_window_id"
check "first start lands on the welcome" wait_until 20 heading_shown "Welcome to Quilm"
check "the microphone row: granted" shows "Granted" 30
check "the footer's button is enabled" has_state "push button" "Start using Quilm" enabled
check "no \"Allow the microphone to continue.\" once granted" screen lacks "Allow the microphone to continue."

printf '{"default": {"text": " Testing the microphone."}}\n' >"$plan_file"
activate "$main_window_id"
click "push button" "Test Mic"
pulse_play "$work/pulse" "$speech" &
player=$!
check "the test shows what it heard" shows 'Working. We heard: "Testing the microphone."' 30
wait "$player"
printf '{"default": {"text": ""}}\n' >"$plan_file"
click "push button" "Test Mic"
check "a silent test says so" shows "No speech detected. Speak during the 3-second test and try again." 30
check_eq "the tests saved no history row" 0 "$(history_count)"
check "the tests pasted nothing" bash -c '! grep -qF "[Recording] paste outcome" "$1"' _ "$log_file"

restart_quilm
check "until onboarding ends, a restart lands on the welcome again" wait_until 20 heading_shown "Welcome to Quilm"
activate "$main_window_id"
click "push button" "Start using Quilm"
check "\"Start using Quilm\" opens the history" wait_until 20 heading_shown "History"
wait_until 30 page_stored hasCompletedOnboarding true ||
  fail "the end of onboarding never reached the web view's storage on disk"
restart_quilm
check "after a restart the main window opens on the history" wait_until 20 heading_shown "History"
check "no welcome any more" screen lacks "Welcome to Quilm"

echo "== 2. the floating record button"
check "the record-button window starts hidden" button_window_hidden
open_page Settings
check "Settings opens the Application page" wait_until 15 heading_shown "Application"
click "toggle button" "Show floating record button"
check "the switch shows the window at once" wait_until 30 button_window_shown
check "settings.json: showRecordButton True" wait_until 30 setting_is showRecordButton True
restart_quilm
check "after a restart the window is shown at start" wait_until 20 button_window_shown
open_page Settings
click "toggle button" "Show floating record button"
check "the switch hides it at once" wait_until 30 button_window_hidden
check "settings.json: showRecordButton False" wait_until 30 setting_is showRecordButton False
click "toggle button" "Enable sounds"
check "settings.json: allowSounds False" wait_until 30 setting_is allowSounds False

echo "== 3. a captured shortcut"
open_page Keyboard
check "the Keyboard page shows Alt+M" button_shows "Alt+M"
check "the button asks for keys" click_to "push button" "Alt+M" "Press keys..."
xdotool key ctrl+alt+d
check "the page confirms the new shortcut" shows "Recording shortcut set to Ctrl+Alt+D." 30
check_eq "keybinds.json: micRecord" "Ctrl+Alt+D" "$(json_value "$data_dir/keybinds.json" micRecord)"
check "Alt+M starts nothing any more" ignored alt+m
dictate ctrl+alt+d 1 "Dictated with the new shortcut."
restart_quilm
# The record-button page registers the shortcut a moment after the start; the dictation
# waits for that.
dictate ctrl+alt+d 10 "Still after a restart."
check "after a restart Alt+M still starts nothing" ignored alt+m

echo "== 4. a combination another application holds"
mkfifo "$work/holder.in"
"$key_holder" ctrl+alt k <"$work/holder.in" >"$work/holder.out" 2>&1 &
holder_pid=$!
exec 5>"$work/holder.in"
wait_until 30 grep -qx ready "$work/holder.out" || abort "key_holder could not take Ctrl+Alt+K"
open_page Settings
click link Keyboard
check "the button asks for keys" click_to "push button" "Ctrl+Alt+D" "Press keys..."
# With Num Lock on the press reaches the page past the other client's grab, which is for
# Ctrl+Alt+K alone; taking every lock variant of it then fails.
xdotool key Num_Lock
xdotool key ctrl+alt+k
xdotool key Num_Lock
check "the page names the taken combination" \
  shows "Ctrl+Alt+K is already used by another app. Try a different combination." 30
check_eq "keybinds.json unchanged" "Ctrl+Alt+D" "$(json_value "$data_dir/keybinds.json" micRecord)"
check "the button shows the previous shortcut" button_shows "Ctrl+Alt+D"
dictate ctrl+alt+d 1 "The previous shortcut came back."
exec 5>&-
wait "$holder_pid" 2>/dev/null
holder_pid=""

echo "== 5. damaged files"
stop_quilm
printf '{"quit": "CmdOrCtrl+Q", "micRecord": ' >"$data_dir/keybinds.json"
printf '{"allowSounds": "no", "showRecordButton": 1, "theme": "dark"}' >"$data_dir/settings.json"
cp "$data_dir/keybinds.json" "$work/keybinds.before"
cp "$data_dir/settings.json" "$work/settings.before"
start_quilm
open_page Settings
wait_until 15 heading_shown "Application"
check "wrong types: sounds on" has_state "toggle button" "Enable sounds" checked
check "wrong types: floating button off" button_window_hidden
click link Keyboard
check "a broken keybinds.json: Alt+M shown" button_shows "Alt+M"
dictate alt+m 10 "Defaults after damage."
check "settings.json left as it was" cmp -s "$work/settings.before" "$data_dir/settings.json"
check "keybinds.json left as it was" cmp -s "$work/keybinds.before" "$data_dir/keybinds.json"

stop_quilm
cat >"$data_dir/settings.json" <<'EOF'
{"accentColor": "#6366f1", "allowAnalytics": true, "allowSounds": false, "allowAutoUpdate": true,
 "allowNotifications": true, "notificationType": "system", "showDockIcon": true,
 "showTrayIcon": true, "showRecordButton": true, "startMinimized": false,
 "quitOnWindowClose": false, "theme": "system", "liveTranscriptionEnabled": false,
 "unknownKey": {"nested": [1, 2]}}
EOF
printf '{"quit": "CmdOrCtrl+Q", "reset": "CmdOrCtrl+R", "micRecord": "Ctrl+Alt+", "extra": 5}' \
  >"$data_dir/keybinds.json"
cp "$data_dir/keybinds.json" "$work/keybinds.before"
start_quilm
check "an unknown key changes nothing else: the floating button shown" wait_until 20 button_window_shown
check "log: one warning for the recording shortcut that cannot be registered" \
  wait_until 10 new_log_has 'the recording shortcut "Ctrl+Alt+" in keybinds.json cannot be registered'
dictate alt+m 10 "Alt+M stands in."
check "keybinds.json kept as it was" cmp -s "$work/keybinds.before" "$data_dir/keybinds.json"
open_page Settings
click link Keyboard
click "push button" "Alt+M"
xdotool key ctrl+alt+j
check "a new shortcut can be set over it" shows "Recording shortcut set to Ctrl+Alt+J." 30
check_eq "keybinds.json: micRecord" "Ctrl+Alt+J" "$(json_value "$data_dir/keybinds.json" micRecord)"
check_eq "keybinds.json: quit kept" "CmdOrCtrl+Q" "$(json_value "$data_dir/keybinds.json" quit)"

echo "== end"
check "program still running" kill -0 "$quilm_pid"
desktop_test_end
