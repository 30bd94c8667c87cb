#!/usr/bin/env bash
# Desktop notifications of the dictations that fail out of the user's sight, with the
# built program on a private desktop and a notification server of this test's own
# (tests/e2e/notification_server) on a session bus of this run's own: it records every
# notification the program sends.
#
#   1. no sound server: Alt+M gives one notification that says no sound server runs;
#   2. the speech model missing: one notification naming where Quilm looks for it;
#   3. the recogniser failing on every chunk: one notification that the transcription
#      failed, with the recogniser's reason;
#   4. `allowNotifications` false: the same missing model gives none;
#   5. no session bus at all: the failure is logged as before, the program goes on;
#   6. a server that reads the body as markup (tests/e2e/notification_server
#      --body-markup): a recogniser's reason with tags and "&" arrives escaped, so it
#      shows as the plain text it is, and the server is asked for its capabilities once;
#   7. the sound server dying during a dictation: the recording ends by itself, what was
#      heard is transcribed, and one notification tells how many seconds that was.
#
# Usage:
#   tests/e2e/notifications.sh [BUILD_DIR]
#   tests/e2e/notifications.sh --quilm FILE --recogniser FILE --server FILE [--fixtures DIR]
# QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
# held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

# The notification server lives on a session bus of this run's own.
if [[ -z "${QUILM_NOTIFICATIONS_BUS:-}" ]]; then
  command -v dbus-run-session >/dev/null ||
    { echo "notifications.sh: dbus-run-session is not installed" >&2; exit 2; }
  QUILM_NOTIFICATIONS_BUS=1 exec dbus-run-session -- "$0" "$@"
fi

source "$root/tests/support/desktop_test.sh"
desktop_test_args notifications.sh server -- "$@"
desktop_test_tools Xvfb openbox xdotool sox paplay pulseaudio

desktop_test_world quilm-notify
model="$app_dir/resources/whisper/models/ggml-tiny.en-q5_0.bin"
cp "$model" "$work/model.bin"
notes="$work/notifications.jsonl"
: >"$notes"
desktop_test_speech 3

settings() {
  world_default_settings allowNotifications="$1"
}

show_diagnostics() {
  world_tails
  echo "--- notifications"
  cat "$notes"
}

echo "== desktop"
xsession_start --wm || { rm -rf "$work"; exit 1; }
trap cleanup EXIT
"$server" "$notes" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
xsession_track "$server_pid"
server_ready() { grep -qx ready "$work/server.out"; }
wait_until 10 server_ready || abort "the notification server did not take its name on the bus"
pass "Xvfb $DISPLAY, openbox, a notification server on the session bus"

notes_count() { wc -l <"$notes"; }
notes_are() { [[ "$(notes_count)" -eq "$1" ]]; }
# note_field N KEY: a field of the Nth notification (from 1).
note_field() { sed -n "${1}p" "$notes" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$2"; }
contains() { [[ "$1" == *"$2"* ]]; }

# run_quilm [NAME=VALUE...]: the program on this run's bus (unless told otherwise), up
# once the record-button page answers Alt+M.
on_bus=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
run_quilm() {
  log_mark="$(lines_of "$log_file")"
  quilm_start "$@"
  wait_until 60 new_log_has "[startup] Quilm" || abort "no \"[startup]\" line in $log_file"
}
# press_alt_m: Alt+M, repeated until the page that registers it has answered one.
press_alt_m() {
  local tries=10
  log_mark="$(lines_of "$log_file")"
  until timeout 10 xdotool key alt+m && wait_until 3 new_log_has "[Recording] toggle via shortcut"; do
    ((--tries > 0)) || abort "Alt+M reached no dictation (no \"[Recording] toggle via shortcut\" line)"
  done
}
# press_alt_m_and_see LINE: Alt+M, then LINE in the log within 15 s.
press_alt_m_and_see() {
  press_alt_m
  wait_until 15 new_log_has "$1"
}
# dictate_speech: Alt+M, the speech played into the microphone, Alt+M again.
dictate_speech() {
  press_alt_m
  wait_until 15 new_log_has "[Recording] started" || abort "Alt+M started no recording"
  pulse_play "$work/pulse" "$speech" &
  player=$!
  xsession_track "$player"
  wait "$player" || abort "paplay could not play $speech"
  timeout 10 xdotool key alt+m || abort "xdotool could not press Alt+M within 10 s"
}
# expect_notifications N WHAT TITLE: exactly N notifications in all, N-1 before this step;
# once the program has logged that it showed the one titled TITLE (the last thing it does
# for the failure), the count is still N and the log names no other one.
expect_notifications() {
  check "$2: one notification" wait_until 15 notes_are "$1"
  check "$2: log: \"[notification] shown: $3\"" wait_until 15 new_log_has "[notification] shown: $3"
  check_eq "$2: no second notification" "$1" "$(notes_count)"
  check_eq "$2: the log names one shown" 1 "$(since "$log_file" "$log_mark" | grep -cF "[notification] shown: ")"
}

echo "== 1. no sound server"
settings true
pulse_vars=()
run_quilm "${on_bus[@]}"
press_alt_m
check "log: the start failed for lack of a device" \
  wait_until 15 new_log_has "[Recording] start failed: No default input device available"
expect_notifications 1 "no sound server" "Quilm can't start dictating"
check_eq "the notification comes from Quilm" "Quilm" "$(note_field 1 app)"
check_eq "its title" "Quilm can't start dictating" "$(note_field 1 summary)"
check "its text names the missing sound server: $(note_field 1 body)" \
  contains "$(note_field 1 body)" "No sound server is running"
stop_quilm

echo "== 2. the speech model missing"
mapfile -t pulse_vars < <(pulse_start "$work/pulse" 16000 1 s16le $$)
((${#pulse_vars[@]})) || abort "the PulseAudio server did not start"
rm -f "$model"
run_quilm "${on_bus[@]}"
press_alt_m
check "log: the start failed for the missing model" \
  wait_until 15 new_log_has "[Recording] start failed: Whisper model not found at: $model"
expect_notifications 2 "missing model" "Quilm can't start dictating"
check_eq "its title" "Quilm can't start dictating" "$(note_field 2 summary)"
check "its text says where Quilm looks for the model: $(note_field 2 body)" \
  contains "$(note_field 2 body)" "The speech model is missing. Quilm looks for it at $model;"

echo "== 3. the recogniser failing on every chunk"
cp "$work/model.bin" "$model"
write_plan '{"default": {"exit": 1, "quiet": true, "stderr": "fake recogniser failure"}}'
dictate_speech
check "log: the transcription failed" wait_until 60 new_log_has \
  "[Recording] recording/transcription failed: Whisper transcription failed: fake recogniser failure"
expect_notifications 3 "failed transcription" "Quilm couldn't transcribe your dictation"
check_eq "its title" "Quilm couldn't transcribe your dictation" "$(note_field 3 summary)"
check "its text gives the recogniser's reason: $(note_field 3 body)" \
  contains "$(note_field 3 body)" "(fake recogniser failure), so nothing was pasted"
stop_quilm

echo "== 4. notifications off"
settings false
rm -f "$model"
run_quilm "${on_bus[@]}"
press_alt_m
check "log: the start failed for the missing model" \
  wait_until 15 new_log_has "[Recording] start failed: Whisper model not found at: $model"
check "log: the notification is kept back" \
  wait_until 15 new_log_has "[notification] not shown: notifications are off"
check_eq "no notification" 3 "$(notes_count)"
stop_quilm

echo "== 5. no session bus"
settings true
run_quilm
press_alt_m
check "log: the start failed for the missing model" \
  wait_until 15 new_log_has "[Recording] start failed: Whisper model not found at: $model"
check "log: the notification could not be shown, and why" \
  wait_until 15 new_log_has "[notification] not shown: no session bus"
check_eq "no notification" 3 "$(notes_count)"
check "program still running" quilm_alive
stop_quilm

echo "== 6. a server that reads the body as markup"
kill -TERM "$server_pid" && wait "$server_pid"
"$server" --body-markup "$notes" >"$work/markup-server.out" 2>"$work/markup-server.err" &
xsession_track "$!"
markup_server_ready() { grep -qx ready "$work/markup-server.out"; }
wait_until 10 markup_server_ready || abort "the markup server did not take its name on the bus"
capabilities_asked() { grep -cx capabilities "$work/markup-server.out"; }
cp "$work/model.bin" "$model"
write_plan '{"default": {"exit": 1, "quiet": true, "stderr": "<b>bad</b> <a href=\"x\">R&D</a>"}}'
run_quilm "${on_bus[@]}"
dictate_speech
check "log: the transcription failed, with the reason as the recogniser wrote it" wait_until 60 \
  new_log_has '[Recording] recording/transcription failed: Whisper transcription failed: <b>bad</b> <a href="x">R&D</a>'
check "the markup server got a notification" wait_until 15 notes_are 4
check "its text has the reason escaped: $(note_field 4 body)" contains "$(note_field 4 body)" \
  '(&lt;b&gt;bad&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;R&amp;D&lt;/a&gt;), so nothing was pasted'
rm -f "$model"
press_alt_m
check "a second failure: a second notification" wait_until 15 notes_are 5
check_eq "its title" "Quilm can't start dictating" "$(note_field 5 summary)"
check_eq "the server was asked for its capabilities once" 1 "$(capabilities_asked)"
stop_quilm

echo "== 7. the sound server dies during a dictation"
cp "$work/model.bin" "$model"
write_plan '{"default": {"text": "what was heard"}}'
run_quilm "${on_bus[@]}"
press_alt_m
wait_until 15 new_log_has "[Recording] started" || abort "Alt+M started no recording"
pulse_play "$work/pulse" "$speech" || abort "paplay could not play $speech"
pulse_kill "$work/pulse"
check "log: the input ended, with the seconds heard" wait_until 15 new_log_has "[Recording] input ended after "
check "log: the recording was stopped for it" \
  wait_until 15 new_log_has "[Recording] stop requested: reason=input-ended state=recording"
check "log: what was heard was transcribed" wait_until 60 new_log_has "[Recording] transcribed: "
check "a notification for the input that ended" wait_until 15 notes_are 6
check_eq "its title" "Quilm stopped hearing your dictation" "$(note_field 6 summary)"
heard="$(since "$log_file" "$log_mark" | sed -n 's/.*\[Recording\] input ended after \([0-9.]*\)s: .*/\1/p' | head -n 1)"
check "its text tells the seconds heard ($heard s): $(note_field 6 body)" \
  contains "$(note_field 6 body)" "so only its first $heard s were heard and transcribed; the rest was not recorded."
check "the recording ended: Alt+M starts a new one, which fails for want of a sound server" \
  press_alt_m_and_see "[Recording] start failed: "
stop_quilm

echo "== end"
if ((failures)); then
  show_diagnostics
  echo "$failures check(s) failed"
  exit 1
fi
echo "every check held"
