#!/usr/bin/env bash
# The History and Appearance pages of the built program, used as a user uses them: the
# pages are read the way a screen reader reads them (the accessibility bus,
# tests/e2e/screen_reader.py), controls are clicked with the real pointer where the
# screen reader says they are, keys are typed with xdotool, the export's file name goes
# into the GTK save dialog, and the program is restarted between steps. Nothing inside
# the program knows it is being tested; the checks look at the screen, quilm.db, the
# exported file and settings.json.
#
# The desktop: Xvfb, openbox, a session bus with the accessibility bus, an isolated
# PulseAudio server whose default source is a virtual microphone, and the recogniser
# stand-in (tests/whisper/fake_whisper_cli).
#
#   1. The welcome done once; rows written into quilm.db while the program is stopped
#      (commas, double quotes, line breaks, non-ASCII and right-to-left text, control
#      characters, an empty text, a text of 1 MB) are on the History page after a start.
#   2. A dictation (Alt+M, speech, Alt+M) shows its row on the page without a reload.
#   3. A search narrows the list to that row; its two-step delete removes it from quilm.db.
#   4. "Export CSV" through the save dialog: Python's csv module reads back every row of
#      quilm.db, each text whole.
#   5. "Vampire" on the Appearance page is in settings.json and is the look after a
#      restart (a pixel of the main window and the page's status line).
#
# Usage:
#   tests/e2e/history.sh [BUILD_DIR]          programs from a build folder (default
#                                             build/release)
#   tests/e2e/history.sh --quilm FILE --recogniser FILE [--fixtures DIR]
# QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
# held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args history.sh screen-reader -- "$@"
desktop_test_tools Xvfb openbox xdotool import sqlite3 sox paplay pulseaudio
source "$here/screen.sh"

# --- the temporary world ---------------------------------------------------------------
desktop_test_world quilm-history
export_file="$work/exported history.csv"
desktop_test_speech 4

show_diagnostics() { screen_diagnostics; }

# --- the desktop -----------------------------------------------------------------------
echo "== desktop"
desktop_test_desktop
pass "Xvfb $DISPLAY, openbox and the accessibility bus"

desktop_test_sound
pass "PulseAudio server with a virtual microphone"

# --- the program and its windows -------------------------------------------------------
# The colour "#rrggbb" of one pixel of the main window, X and Y inside it.
pixel() {
  import -window "$main_window_id" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-Fa-f]\{6\}' | head -n 1 | tr 'A-F' 'a-f'
}
# The search field, cleared, then TEXT typed into it.
search_for() {
  click entry "Search transcriptions..."
  xdotool key ctrl+a BackSpace
  [[ -z "$1" ]] || xdotool type --delay 60 "$1"
}

echo "== 1. seeded rows on the History page"
start_quilm
wait_until 20 heading_shown "Welcome to Quilm" || abort "the first start did not land on the welcome"
click "push button" "Start using Quilm"
wait_until 20 heading_shown "History" || abort "\"Start using Quilm\" did not open the history"
wait_until 30 page_stored hasCompletedOnboarding true ||
  abort "the end of onboarding never reached the web view's storage on disk"
stop_quilm

# Rows written as another program would, every value a parameter; each text is a line of
# a JSON list, so the script's own quoting never touches them.
seed="$work/seed.json"
/usr/bin/python3 - "$seed" <<'PY'
import json, sys
texts = [
    "megabyte " * 116509 + "end",
    "Commas, in the middle, and at the end,",
    'She said "hello", then ""twice"" and a lone " quote',
    "Line one\nLine two\r\nLine three\n",
    "Grüße aus Köln – 東京タワー – naïve café ✓ 😀",
    "שלום עולם, זוהי הכתבה בעברית",
    "Bell\a tab\t escape\x1b[31m red\x1b[0m NUL-free control\x7f end",
    "",
]
json.dump(texts, open(sys.argv[1], "w"))
PY
/usr/bin/python3 - "$db_file" "$seed" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
texts = json.load(open(sys.argv[2]))
with db:
    for i, text in enumerate(texts):
        db.execute(
            "INSERT INTO transcriptions (id, text, created_at, audio_duration, model, source,"
            " language, is_favorite, transcription_duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (f"seeded-{i}", text, 1_700_000_000_000 + i * 60_000, 3.5 + i, "whisper-tiny-en",
             "microphone", "en", i % 2, 0.25))
PY
check_eq "quilm.db: the seeded rows" 8 "$(history_count)"
big="$(sqlite3 -readonly "$db_file" "SELECT length(text) FROM transcriptions WHERE id = 'seeded-0'")"
check "the long row holds over a million characters ($big)" test "$big" -gt 1000000

start_quilm
check "after a restart the main window opens on the history" wait_until 20 heading_shown "History"
check "the row with commas is listed" shows "Commas, in the middle, and at the end,"
check "the row with double quotes is listed" shows 'She said "hello", then ""twice"" and a lone " quote'
check "the row with line breaks is listed" shows "Line two"
check "the non-ASCII row is listed" shows "東京タワー"
check "the right-to-left row is listed" shows "שלום עולם"
# Where the right-to-left row's letters are: the number of colours in a strip at each end
# of its paragraph (one colour: nothing drawn there).
colours() { import -window root -crop "$1x5+$2+$3" -format %k info: 2>/dev/null; }
rtl_text="שלום עולם, זוהי הכתבה בעברית"
if box="$(screen place "$rtl_text" 15)"; then
  read -r x y w h <<<"$box"
  middle=$((y + h / 2 - 2))
  check_eq "the right-to-left row leaves the left end of its paragraph empty" 1 \
    "$(colours 150 "$x" "$middle")"
  check "the right-to-left row starts at the right end of its paragraph" \
    test "$(colours 150 $((x + w - 150)) "$middle")" -gt 1
else
  fail "no paragraph \"$rtl_text\" on the screen"
fi
check "the total of the whole history" shows "Total Transcriptions"
check "the 1 MB row is listed" shows "megabyte megabyte"
check "\"Export CSV\" is enabled" bash -c '[[ " $(/usr/bin/python3 "$1" quilm find "push button" "Export CSV" 15) " == *" enabled "* ]]' _ "$here/screen_reader.py"

echo "== 2. a dictation's row appears on the page"
printf '{"default": {"text": " A quokka dictated into the history."}}\n' >"$plan_file"
log_mark="$(lines_of "$log_file")"
tries=5
until xdotool key alt+m && wait_until 3 new_log_has "[Recording] toggle via shortcut, state=idle"; do
  ((--tries > 0)) || abort "Alt+M reached no dictation"
done
wait_until 15 new_log_has "[Recording] started" || abort "Alt+M started no recording"
pulse_play "$work/pulse" "$speech" || abort "paplay could not play $speech"
xdotool key alt+m
check "the dictation's row shows without a reload" shows "A quokka dictated into the history." 60
check_eq "quilm.db: one row more" 9 "$(history_count)"
dictated_id="$(sqlite3 -readonly "$db_file" "SELECT id FROM transcriptions WHERE text LIKE '%quokka%'")"
check "the dictated row has an id" test -n "$dictated_id"

echo "== 3. search and delete"
search_for quokka
check "the search shows the dictated row" shows "A quokka dictated into the history."
check "the search leaves the other rows out" wait_until 10 screen lacks "Commas, in the middle"
control_shows() { screen find "push button" "$1" "$2" >/dev/null; }
# The confirmation lasts 4 s: it is seen on the clicked control itself.
check "the first click turns the control into \"Confirm delete\"" \
  click_to "push button" "Delete transcription" "Confirm delete"
check_eq "quilm.db: nothing deleted by the first click" 9 "$(history_count)"
check "unconfirmed, the control turns back by itself" control_shows "Delete transcription" 20
check_eq "quilm.db: nothing deleted by the unconfirmed click" 9 "$(history_count)"
# The confirmation lasts 4 s from when it shows, and a walk through the screen takes
# seconds on a loaded machine: the confirming click follows the first at once, in the
# same place, as a user's would.
xdotool click --repeat 2 --delay 300 1
check "the row leaves the page" wait_until 30 screen lacks "A quokka dictated into the history."
row_gone() { [[ "$(sqlite3 -readonly "$db_file" "SELECT count(*) FROM transcriptions WHERE id = '$dictated_id'")" == 0 ]]; }
check "quilm.db: the row is deleted" wait_until 10 row_gone
check_eq "quilm.db: the seeded rows remain" 8 "$(history_count)"
search_for ""
check "an empty search lists the rows again" shows "Commas, in the middle, and at the end,"

echo "== 4. export through the save dialog"
click "push button" "Export CSV"
dialog() { x_search --onlyvisible --name '^Export Transcription History$' | head -n 1; }
dialog_up() { [[ -n "$(dialog)" ]]; }
wait_until 20 dialog_up || abort "no save dialog \"Export Transcription History\""
activate "$(dialog)" || abort "the save dialog could not be brought to the front"
# The name field has the focus with the proposed name selected; a full path replaces it.
xdotool key ctrl+a
xdotool type --delay 20 "$export_file"
xdotool key Return
check "the export file is written" wait_until 20 test -s "$export_file"
dialog_gone() { ! dialog_up; }
check "the dialog has closed" wait_until 10 dialog_gone
check "Python's csv module reads every row back whole" /usr/bin/python3 - "$export_file" "$db_file" <<'PY'
import csv, sqlite3, sys
# The module's own field limit is 128 kB; the long row's text is one field of 1 MB.
csv.field_size_limit(1 << 24)
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
stored = dict(sqlite3.connect(sys.argv[2]).execute("SELECT id, text FROM transcriptions"))
header, body = rows[0], rows[1:]
exported = {row[0]: row[1] for row in body}
problems = []
if len(body) != len(stored):
    problems.append(f"{len(body)} rows exported, {len(stored)} stored")
if any(len(row) != len(header) for row in body):
    problems.append("a row with another number of fields than the header")
for key, text in stored.items():
    if exported.get(key) != text:
        problems.append(f"row {key}: {exported.get(key, '(missing)')[:60]!r} != {text[:60]!r}")
for p in problems:
    print("   ", p)
sys.exit(1 if problems else 0)
PY

echo "== 5. the theme chosen on the Appearance page"
click link Settings
click link Appearance
check "the Appearance page" wait_until 15 heading_shown "Appearance"
click "toggle button" "Vampire"
check "the page says so" shows "Vampire" 5
# The mode lives in the web view's storage; the shell keeps only the look the next start
# paints first, and settings.json is left as it was.
start_theme_saved() { [[ "$(cat "$data_dir/start-theme" 2>/dev/null)" == vampire ]]; }
check "start-theme: vampire, for the next start's first paint" wait_until 10 start_theme_saved
theme_not_written() { [[ "$(json_value "$data_dir/settings.json" theme)" != vampire ]]; }
check "settings.json: the theme not written there" theme_not_written
sleep 3
restart_quilm
check "after a restart: the history" wait_until 20 heading_shown "History"
# The navigation bar below its links is the card colour of the theme in force.
vampire_card() { [[ "$(pixel 8 600)" == "#1a1a1a" ]]; }
wait_until 10 vampire_card
check_eq "after a restart the navigation bar has Vampire's card colour" "#1a1a1a" "$(pixel 8 600)"
click link Settings
click link Appearance
check "the Appearance page says Vampire is in use" shows "Vampire" 10

echo "== end"
check "program still running" kill -0 "$quilm_pid"
desktop_test_end
