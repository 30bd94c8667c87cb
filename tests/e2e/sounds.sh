#!/usr/bin/env bash
# The dictation sounds as a user hears them: ten dictations by Alt+M with the built
# program, each spoken into the microphone and pasted into another application, while the
# sound server's monitor of the speakers is recorded; every start, stop and paste sound
# must be heard, each whole (its peak and its length as in its file, sound_check.py).
#
# The desktop: Xvfb and openbox, an isolated PulseAudio server with two sinks: the
# speakers, the program's default output, whose monitor is recorded, and the virtual
# microphone, whose monitor is the program's default input; the recogniser stand-in
# (tests/whisper/fake_whisper_cli) answers each chunk once the test opens its gate, after
# the stop sound, so the paste sound never sounds over it; the paste target
# (tests/paste/paste_target) takes the text. The pause between dictations is a user's,
# long enough for the sound server to cork an idle stream.
#
# Usage:
#   tests/e2e/sounds.sh [BUILD_DIR]      programs from a build folder (default build/release)
#   tests/e2e/sounds.sh --quilm FILE --recogniser FILE --target FILE --sounds DIR
#                       [--fixtures DIR]
# QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
# held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args sounds.sh target sounds -- "$@"
desktop_test_tools Xvfb openbox xdotool parecord pactl paplay sox pulseaudio python3

dictations=10
rate=44100
desktop_test_world quilm-sounds
desktop_test_speech 3
gate_file="$work/gate"

recorder_pid="" watcher_pid=""
cleanup() {
  local status=$?
  [[ -n "$recorder_pid" ]] && kill "$recorder_pid" $watcher_pid 2>/dev/null
  world_end "$status"
}
show_diagnostics() { world_tails; }

echo "== desktop"
desktop_test_desktop
desktop_test_sound "$rate"
pulse_client "$work/pulse" pactl load-module module-null-sink sink_name=speakers \
  rate="$rate" channels=1 format=s16le >/dev/null &&
  pulse_client "$work/pulse" pactl set-default-sink speakers ||
  abort "the speakers could not be added to the PulseAudio server"
pass "Xvfb $DISPLAY, openbox and PulseAudio at $rate Hz with speakers and a microphone"

target_start "$target_app" || abort "the target application did not start"
pass "target application with a focused entry (window $target_window)"

write_plan '{"default": {"text": " Heard.", "gate": "'"$gate_file"'"}}'
log_mark=0
quilm_start
wait_until 60 log_has "[startup] Quilm" || abort "the program did not start"
wait_until 30 main_window_up || abort "the main window never appeared"
pass "started"

: >"$work/capture.raw"
pulse_client "$work/pulse" parecord --device=speakers.monitor --raw --format=s16le \
  --rate="$rate" --channels=1 --latency-msec=2 >"$work/capture.raw" &
recorder_pid=$!
xsession_track "$recorder_pid"
# What the speakers have sounded: a line in $heard_file for each sound that has ended.
heard_file="$work/heard"
: >"$heard_file"
python3 "$here/sound_check.py" --watch "$work/capture.raw" "$rate" "$heard_file" &
watcher_pid=$!
xsession_track "$watcher_pid"

# heard COUNT: COUNT sounds have ended on the speakers' monitor.
heard() { (($(lines_of "$heard_file") >= $1)); }

echo "== $dictations dictations"
expected=()
for ((i = 1; i <= dictations; i++)); do
  rm -f "$gate_file"
  activate "$target_window" || abort "dictation $i: the target window could not be brought to the front"
  log_mark="$(lines_of "$log_file")"
  # The record-button page registers the shortcut some time after the main window shows:
  # Alt+M again only while no press has reached it, never over one still being handled.
  tries=12
  until timeout 10 xdotool key alt+m && wait_until 5 new_log_has "[Recording] toggle via shortcut"; do
    ((--tries > 0)) || abort "dictation $i: no Alt+M reached the program in 60 s"
  done
  wait_until 30 new_log_has "[Recording] started" || abort "dictation $i: Alt+M started no recording"
  pulse_play "$work/pulse" "$speech" || abort "dictation $i: paplay could not play $speech"
  timeout 10 xdotool key alt+m || abort "dictation $i: xdotool could not press Alt+M"
  wait_until 30 new_log_has "[Recording] stop requested" ||
    abort "dictation $i: the second Alt+M stopped nothing"
  # The stop sound is over before the text arrives, so the paste sound never sounds over it.
  wait_until 30 heard $((3 * i - 1)) || abort "dictation $i: the stop sound never ended on the speakers"
  touch "$gate_file"
  wait_until 30 new_log_has "[Recording] paste outcome: pasted" ||
    abort "dictation $i: no \"[Recording] paste outcome: pasted\" line"
  wait_until 30 heard $((3 * i)) || abort "dictation $i: the paste sound never ended on the speakers"
  expected+=(start stop paste)
  # A user's pause, long enough for the sound server to cork the idle stream.
  sleep 3
done
pass "$dictations dictations pasted"
kill "$recorder_pid" "$watcher_pid" 2>/dev/null
wait "$recorder_pid" "$watcher_pid" 2>/dev/null
recorder_pid="" watcher_pid=""

echo "== the sounds heard on the speakers' monitor"
expected_list="$(IFS=,; echo "${expected[*]}")"
check "every start, stop and paste sound heard whole" \
  python3 "$here/sound_check.py" "$work/capture.raw" "$rate" "$expected_list" \
  start="$sounds/start.wav" stop="$sounds/stop.wav" paste="$sounds/paste.wav"

desktop_test_end
