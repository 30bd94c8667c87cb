#!/usr/bin/env bash
# Whole dictations on a private desktop, with the built program used exactly as a user
# uses it: a keyboard shortcut, speech into the microphone, the text in another
# application. Nothing inside the program knows it is being tested; the harness only
# looks at what a user or an administrator could look at: the target's text, the
# clipboard, the tray icon's pixels, the history database, the recorder folder and the
# log file.
#
# The desktop: Xvfb, openbox, trayer as the tray host, an isolated PulseAudio server whose
# default source is a virtual microphone, and a GTK application of another process with a
# focused text entry (tests/paste/paste_target). The program runs from a copy in a
# temporary folder, with resources/ beside it holding the recogniser stand-in
# (tests/whisper/fake_whisper_cli, which prints the transcript this script chose for each
# chunk) and the fixture model, and with fresh data, config and cache folders.
#
# Dictations, each started and stopped with Alt+M:
#   1. 11 s of speech into the focused target: pasted.
#   2. over 45 s of speech, cut into several chunks: the chunks' texts joined, pasted.
#   3. the program's own main window in front: the text stays on the clipboard, nothing
#      is pasted ("paste-target-is-quilm").
#   4. the recogniser failing on every chunk: no paste, no history row, nothing left in
#      the recorder folder, the failure logged.
# The tray state is read from the icon's pixels in trayer (tests/e2e/tray_watch): the
# indigo application icon (idle), the red dot (recording) and the yellow dot
# (transcribing). With the stand-in recogniser "transcribing" lasts a few tens of
# milliseconds, so in dictations 3 and 4 the recogniser is held (its plan's gate file)
# until the tray shows it; dictations 1 and 2 run free, since they are the timed ones:
# the time from the second Alt+M to the text in the target is printed for both.
#
# Usage:
#   tests/e2e/dictation.sh [BUILD_DIR]          programs from a build folder (default
#                                               build/release)
#   tests/e2e/dictation.sh --quilm FILE --recogniser FILE --target FILE \
#                          --tray-watch FILE [--fixtures DIR]
# QUILM_E2E_KEEP=1 keeps the temporary folder (log, database, program output).
# Every process it starts ends with it; the exit status is 0 only when every check held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args dictation.sh target tray-watch -- "$@"
desktop_test_tools Xvfb openbox trayer xdotool xclip xprop xwininfo xmessage sqlite3 sox paplay pulseaudio
desktop_test_world quilm-e2e
gate_file="$work/recogniser-gate"
tray_log="$work/tray.log"
mkdir -p "$work/audio"
short_wav="$fixtures/jfk.wav"
long_wav="$work/audio/jfk-x5.wav"
sox "$short_wav" "$short_wav" "$short_wav" "$short_wav" "$short_wav" "$long_wav"
short_secs="$(soxi -D "$short_wav")"
long_secs="$(soxi -D "$long_wav")"

# --- clean-up of everything started here -----------------------------------------------
show_diagnostics() {
  world_tails
  echo "--- tray states seen"
  tail -n 12 "$tray_log" 2>/dev/null
  echo "--- sound server: capture streams, then playback streams"
  pulse_client "$work/pulse" pactl list short source-outputs 2>/dev/null
  pulse_client "$work/pulse" pactl list short sink-inputs 2>/dev/null
}

# --- the desktop -----------------------------------------------------------------------
echo "== desktop"
desktop_test_desktop

trayer --edge bottom --align left --widthtype pixel --width 120 --height 32 \
  --transparent false >"$XSESSION_DIR/trayer.log" 2>&1 &
xsession_track "$!"
panel_window() { xwininfo -root -tree 2>/dev/null | awk '/"panel": \("panel" "trayer"\)/ {print $1; exit}'; }
panel_up() { [[ -n "$(panel_window)" ]]; }
wait_until 10 panel_up || abort "trayer did not start"
"$tray_watch" "$(panel_window)" >"$tray_log" 2>"$work/tray_watch.err" &
xsession_track "$!"
pass "Xvfb $DISPLAY, openbox and trayer"

desktop_test_sound
pass "PulseAudio server with a virtual microphone (${pulse_vars[0]})"

target_start "$target_app" || abort "the target application did not start"
pass "target application with a focused entry (window $target_window)"

target_text_is() { read_target && [[ "$TARGET_TEXT" == "$1" ]]; }

# --- the program -----------------------------------------------------------------------
echo "== program"
quilm_start
wait_until 60 log_has "[startup] Quilm" || abort "no \"[startup]\" line in $log_file"
pass "started from $app_dir with data in $work/data"

tray_state() { tail -n 1 "$tray_log" 2>/dev/null | awk '{print $2}'; }
tray_is() { [[ "$(tray_state)" == "$1" ]]; }
wait_until 20 tray_is idle || abort "the tray icon never showed in trayer"
pass "tray icon embedded in trayer, idle"

wait_until 30 main_window_found || abort "the main window never appeared"
pass "main window shown (window $main_window_id)"

activate "$target_window" || abort "the target window could not be brought to the front"

# --- one dictation ---------------------------------------------------------------------
# The plan tells the fake recogniser what to print for each chunk; CLEAN_TEXTS[i] is chunk
# i's text as the program cleans it, and joined_text n the transcript of n chunks.
joined_text() {
  local n="$1" i words=()
  for ((i = 0; i < n; i++)); do
    read -ra parts <<<"${CLEAN_TEXTS[i]}"
    words+=("${parts[@]}")
  done
  echo "${words[*]}"
}

# dictate WAV TRIES: one dictation: Alt+M (tried up to TRIES times until the program
# answers it), WAV into the microphone, Alt+M. Sets REC_ID, STOP_MS, SPAN_MS (from the
# first press to the end of the last) and the marks of the log, the recogniser's calls,
# the tray and the target's text before it.
dictate() {
  local wav="$1"
  log_mark="$(lines_of "$log_file")"
  calls_mark="$(lines_of "$calls_file")"
  read_target || abort "the target application stopped answering"
  text_before="$TARGET_TEXT"
  clipboard_before="$(timeout 5 xclip -o -selection clipboard 2>/dev/null)"
  now_ms
  phase_start_ms="$NOW_MS"

  # The record-button page registers the shortcut some time after the main window shows,
  # and says nothing when it has; a press before that reaches nobody and leaves no
  # "toggle" line, so only then is it repeated.
  local tries="$2"
  until timeout 10 xdotool key alt+m && wait_until 3 new_log_has "[Recording] toggle via shortcut, state=idle"; do
    ((--tries > 0)) || abort "Alt+M reached no dictation (no \"[Recording] toggle via shortcut\" line)"
  done
  wait_until 15 new_log_has "[Recording] started" ||
    abort "Alt+M started no recording (no \"[Recording] started\" line)"
  REC_ID="$(since "$log_file" "$log_mark" |
    sed -nE 's/.*\[recording\] started ([0-9a-fA-F-]+) at [0-9]+ Hz.*/\1/p' | head -n 1)"
  [[ "$REC_ID" =~ ^[0-9a-fA-F-]{36}$ ]] ||
    abort "no \"[recording] started {id} at {rate} Hz\" line with a UUID"
  # In the background, so a signal to this script ends the run at once.
  pulse_play "$work/pulse" "$wav" &
  local player=$!
  xsession_track "$player"
  wait "$player" || abort "paplay could not play $wav"
  now_ms
  STOP_MS="$NOW_MS"
  timeout 10 xdotool key alt+m || abort "xdotool could not press Alt+M within 10 s"
  now_ms
  SPAN_MS=$((NOW_MS - phase_start_ms))
}

# After the dictation: the chunks the recogniser ran on, in CHUNKS.
count_chunks() {
  CHUNKS="$(since "$calls_file" "$calls_mark" | grep -c "^$REC_ID-")"
}

# check_common CHUNKS TRAY: TRAY "held" when the recogniser was held until the tray showed
# "transcribing"; "free" when it ran at once, in the timed dictations, where the yellow dot
# may be replaced before the screen shows it (holding would add to the figure measured).
check_common() {
  local cut_into="$1" tray="$2"
  check "log: \"[Recording] started\"" new_log_has "[Recording] started"
  check "log: \"[Recording] stop requested: reason=shortcut state=recording\"" \
    new_log_has "[Recording] stop requested: reason=shortcut state=recording elapsed="
  check "log: \"[recording] $REC_ID cut into $cut_into chunk(s)\"" \
    new_log_has "[recording] $REC_ID cut into $cut_into chunk(s)"
  check "recorder folder empty again" test -z "$(ls -A "$recorder_dir" 2>/dev/null)"
  local seen before
  before="$(awk -v t="$phase_start_ms" '$1 < t {s=$2} END {print s}' "$tray_log")"
  seen="$( (echo "$before"; awk -v t="$phase_start_ms" '$1 >= t {print $2}' "$tray_log") |
    grep -v '^none$' | uniq | tr '\n' ' ')"
  if [[ "$tray" == free && "$seen" == "idle recording idle " ]]; then
    pass "tray went recording, idle (transcribing too short for a frame)"
  else
    check_eq "tray went recording, transcribing, idle" "idle recording transcribing idle " "$seen"
  fi
}

# Lets the recogniser, held by the plan's gate, go on once the tray shows "transcribing".
release_when_transcribing() {
  check "tray shows transcribing while the recogniser is held" wait_until 15 tray_is transcribing
  touch "$gate_file"
}

# history_row ID: the row's text, model, source and audio_duration, one a line.
history_row() {
  sqlite3 -readonly -newline $'\n' -separator $'\n' "$db_file" \
    "SELECT text, model, source, audio_duration FROM transcriptions WHERE id = '$1'"
}
between() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {exit !(v >= lo && v <= hi)}'; }

check_history_row() {
  local expected="$1" seconds="$2" rows=()
  mapfile -t rows < <(history_row "$REC_ID")
  check_eq "history: row $REC_ID holds the text" "$expected" "${rows[0]:-}"
  check_eq "history: model" "whisper-tiny-en" "${rows[1]:-}"
  check_eq "history: source" "microphone" "${rows[2]:-}"
  # At least the speech; at most the time from the first press of Alt+M to the end of the
  # last, which a loaded machine stretches well past the speech.
  check "history: audio_duration ${rows[3]:-?} s for $seconds s of speech, $SPAN_MS ms of presses" \
    between "${rows[3]:-0}" "$(awk -v s="$seconds" 'BEGIN {print s - 0.5}')" \
    "$(awk -v ms="$SPAN_MS" 'BEGIN {print ms / 1000 + 0.5}')"
  check_eq "history: rows in all" "$history_rows" "$(history_count)"
}

# A dictation whose text reaches the focused target.
dictation_pasted() {
  local name="$1" wav="$2" seconds="$3" min_chunks="$4" tries="$5"
  activate "$target_window" || abort "the target window could not be brought to the front"
  dictate "$wav" "$tries"
  wait_until $((60 + ${seconds%.*})) target_text_differs "$text_before" ||
    abort "nothing reached the target's entry"
  now_ms
  local wall_ms=$((NOW_MS - STOP_MS)) pasted="${TARGET_TEXT#"$text_before"}"
  WALL_TIMES+=("$name: $wall_ms ms from the second Alt+M to the text in the target")
  wait_until 20 new_log_has "[Recording] transcribed:" || fail "no \"[Recording] transcribed:\" line"
  wait_until 10 tray_is idle
  count_chunks
  local expected
  expected="$(joined_text "$CHUNKS")"
  history_rows=$((history_rows + 1))

  check "recogniser ran on $CHUNKS chunk(s) (at least $min_chunks)" test "$CHUNKS" -ge "$min_chunks"
  check_eq "target's entry holds the joined transcript" "$text_before$expected" "$TARGET_TEXT"
  check_eq "clipboard holds the transcript" "$expected" "$(timeout 5 xclip -o -selection clipboard)"
  check_history_row "$expected" "$seconds"
  check "log: \"[Recording] paste outcome: pasted\"" new_log_has "[Recording] paste outcome: pasted"
  check "log: \"[Recording] transcribed: ... chars=${#expected}\"" \
    new_log_has "s chars=${#expected}"
  check_common "$CHUNKS" free
  echo "  time  $wall_ms ms from the second Alt+M to \"$pasted\" in the target"
}

history_rows=0
WALL_TIMES=()
CLEAN_TEXTS=()

echo "== 1. 11 s of speech into the focused target"
write_plan '{"default": {"text": " And so, my fellow Americans, ask not what your country can do for you."}}'
CLEAN_TEXTS=("And so, my fellow Americans, ask not what your country can do for you.")
dictation_pasted "11 s recording" "$short_wav" "$short_secs" 1 10

echo "== 2. ${long_secs%.*} s of speech, cut into several chunks"
write_plan '{"default": {"text": " and the rest."},
  "chunks": {"0": {"text": " The first chunk [BLANK_AUDIO] of a long dictation,"},
             "1": {"text": "  the second chunk\nover two lines,"},
             "2": {"text": " the third chunk,"},
             "3": {"text": " the fourth chunk,"}}}'
CLEAN_TEXTS=("The first chunk of a long dictation," "the second chunk over two lines,"
  "the third chunk," "the fourth chunk," "and the rest." "and the rest." "and the rest.")
dictation_pasted "${long_secs%.*} s recording" "$long_wav" "$long_secs" 2 1

echo "== 3. the program's own main window in front"
write_plan '{"default": {"text": " Kept on the clipboard.", "gate": "'"$gate_file"'"}}'
CLEAN_TEXTS=("Kept on the clipboard.")
activate "$main_window_id" || abort "the main window could not be brought to the front"
pass "main window active"
dictate "$short_wav" 1
release_when_transcribing
wait_until 60 new_log_has "[Recording] transcribed:" || abort "the dictation never ended"
wait_until 10 tray_is idle
count_chunks
expected="$(joined_text "$CHUNKS")"
history_rows=$((history_rows + 1))
check "log: \"[Recording] paste outcome: copied-only reason=paste-failed (paste-target-is-quilm)\"" \
  new_log_has "[Recording] paste outcome: copied-only reason=paste-failed (paste-target-is-quilm)"
check_eq "clipboard holds the transcript" "$expected" "$(timeout 5 xclip -o -selection clipboard)"
check "target's entry unchanged" target_text_is "$text_before"
check_history_row "$expected" "$short_secs"
check_common "$CHUNKS" held

echo "== 4. the recogniser failing on every chunk (${long_secs%.*} s of speech)"
rm -f "$gate_file"
write_plan '{"default": {"exit": 1, "quiet": true, "stderr": "fake recogniser failure",
  "gate": "'"$gate_file"'"}}'
activate "$target_window" || abort "the target window could not be brought to the front"
failure_text="Whisper transcription failed: fake recogniser failure"
dictate "$long_wav" 1
release_when_transcribing
wait_until 60 new_log_has "[Recording] recording/transcription failed:" ||
  abort "no \"[Recording] recording/transcription failed:\" line"
wait_until 10 tray_is idle
count_chunks
check "recogniser ran on $CHUNKS chunks (at least 2)" test "$CHUNKS" -ge 2
for ((i = 0; i < CHUNKS; i++)); do
  check "log: \"[recording] chunk $i failed: $failure_text\"" \
    new_log_has "[recording] chunk $i failed: $failure_text"
done
check "log: \"[whisper] Transcription failed: fake recogniser failure\"" \
  new_log_has "[whisper] Transcription failed: fake recogniser failure"
check "log: \"[Recording] recording/transcription failed: $failure_text\"" \
  new_log_has "[Recording] recording/transcription failed: $failure_text"
check "log: no paste outcome" bash -c '! grep -qF "[Recording] paste outcome" <<<"$1"' _ \
  "$(since "$log_file" "$log_mark")"
# The failure's notification is the last thing the program does for this dictation (here
# it finds no session bus, or no server on it): once its "[notification]" line is logged,
# a paste would have reached the target.
check "log: the failure's notification was tried" wait_until 30 new_log_has "[notification] "
check "target's entry unchanged" target_text_is "$text_before"
check_eq "clipboard unchanged" "$clipboard_before" "$(timeout 5 xclip -o -selection clipboard)"
check_eq "history: no row for $REC_ID" "" "$(history_row "$REC_ID")"
check_eq "history: rows in all" "$history_rows" "$(history_count)"
check_common "$CHUNKS" held

echo "== end"
check "program still running" quilm_alive
for line in "${WALL_TIMES[@]}"; do echo "  time  $line"; done
desktop_test_end
