#!/usr/bin/python3
"""The History and Appearance pages of the built program, used as a user uses them: the
pages are read the way a screen reader reads them (the accessibility bus, the driver's
Screen), controls are clicked with the real pointer where the screen reader says they
are, keys are typed with xdotool, the export's file name goes into the GTK save dialog,
and the program is restarted between steps. Nothing inside the program knows it is being
tested; the checks look at the screen, quilm.db, the exported file, the start theme and
settings.json.

The desktop: Xvfb, openbox, a session bus with the accessibility bus, an isolated
PulseAudio server whose default source is a virtual microphone, and the recogniser
stand-in (tests/whisper/fake_whisper_cli).

  1. The welcome done once; rows written into quilm.db while the program is stopped
     (commas, double quotes, line breaks, non-ASCII and right-to-left text, control
     characters, an empty text, a text of 1 MB) are on the History page after a start.
  2. A dictation (Alt+M, speech, Alt+M) shows its row on the page without a reload.
  3. A search narrows the list to that row; its two-step delete removes it from quilm.db.
  4. "Export CSV" through the save dialog, transient for the main window, its frame inside
     the work area: Python's csv module reads back every row of quilm.db, each text whole.
  5. "Vampire" on the Appearance page goes to the start theme (not settings.json) and is
     the look after a restart (a pixel of the main window and the page's status line).

Run by ctest (EndToEnd.History), or by hand on build/release: tests/e2e/history.py.
QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
held.
"""
import csv
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, poll, run, wait_until  # noqa: E402
from quilm_desktop.processes import run as run_tool  # noqa: E402

# Awkward texts for the rows written into quilm.db while the program is stopped.
SEEDED = [
    "megabyte " * 116509 + "end",
    "Commas, in the middle, and at the end,",
    'She said "hello", then ""twice"" and a lone " quote',
    "Line one\nLine two\r\nLine three\n",
    "Grüße aus Köln – 東京タワー – naïve café ✓ 😀",
    "שלום עולם, זוהי הכתבה בעברית",
    "Bell\a tab\t escape\x1b[31m red\x1b[0m NUL-free control\x7f end",
    "",
]
RTL_TEXT = SEEDED[5]

# What the History page shows after the start on the seeded rows: (check, text).
LISTED = [
    ("the row with commas is listed", "Commas, in the middle, and at the end,"),
    ("the row with double quotes is listed", 'She said "hello", then ""twice"" and a lone " quote'),
    ("the row with line breaks is listed", "Line two"),
    ("the non-ASCII row is listed", "東京タワー"),
    ("the right-to-left row is listed", "שלום עולם"),
    ("the total of the whole history", "Total Transcriptions"),
    ("the 1 MB row is listed", "megabyte megabyte"),
]

DICTATED = "A quokka dictated into the history."
VAMPIRE_CARD = "#1a1a1a"


def seed(q):
    """The rows written into quilm.db as another program would, every value a parameter."""
    db = q.db(write=True)
    try:
        with db:
            for i, text in enumerate(SEEDED):
                db.execute(
                    "INSERT INTO transcriptions (id, text, created_at, audio_duration, model,"
                    " source, language, is_favorite, transcription_duration)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (f"seeded-{i}", text, 1_700_000_000_000 + i * 60_000, 3.5 + i,
                     "whisper-tiny-en", "microphone", "en", i % 2, 0.25))
    finally:
        db.close()


def pixel(window, x, y):
    """The colour "#rrggbb" of one pixel of WINDOW, X and Y inside it ("" when unread)."""
    out = run_tool(["import", "-window", window, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                   30).stdout or ""
    found = re.search(r"#[0-9A-Fa-f]{6}", out)
    return found.group(0).lower() if found else ""


def colours(width, x, y):
    """The number of colours in a strip WIDTH x 5 of the screen at X, Y (one colour:
    nothing drawn there)."""
    out = (run_tool(["import", "-window", "root", "-crop", f"{width}x5+{x}+{y}", "-format", "%k",
                     "info:"], 30).stdout or "").strip()
    return int(out) if out.isdigit() else 0


def xdotool(*args):
    """xdotool ARGS (30 s); Abort when it fails."""
    r = run_tool(["xdotool", *args], 30)
    if r.returncode != 0:
        raise Abort(f"xdotool {' '.join(args)} failed (exit {r.returncode}): {r.stderr.strip()}")


def csv_problems(export_file, q):
    """What differs between the exported CSV, read by Python's csv module, and quilm.db."""
    # The module's own field limit is 128 kB; the long row's text is one field of 1 MB.
    csv.field_size_limit(1 << 24)
    with open(export_file, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    db = q.db()
    try:
        stored = dict(db.execute("SELECT id, text FROM transcriptions"))
    finally:
        db.close()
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
    return problems


def main(desk):
    checks, s = desk.checks, desk.screen
    export_file = desk.work / "exported history.csv"
    speech = desk.speech(4)
    q = desk.quilm()
    desk.diagnostics.append(q.tails)
    desk.diagnostics.append(s.diagnostic)

    def search_for(text):
        """The search field, cleared, then TEXT typed into it."""
        s.click("entry", "Search transcriptions...")
        xdotool("key", "ctrl+a", "BackSpace")
        if text:
            xdotool("type", "--delay", "60", text)

    checks.section("desktop")
    checks.ok(desk.describe())
    checks.ok("PulseAudio server with a virtual microphone")

    checks.section("1. seeded rows on the History page")
    q.start()
    wait_until("the first start's welcome", 20, lambda: s.heading_shown("Welcome to Quilm"))
    s.click("push button", "Start using Quilm")
    wait_until("the history after \"Start using Quilm\"", 20, lambda: s.heading_shown("History"))
    wait_until("the end of onboarding in the web view's storage on disk", 30,
               lambda: q.page_stored("hasCompletedOnboarding") == "true")
    q.stop()

    seed(q)
    checks.eq("quilm.db: the seeded rows", 8, q.history_count())
    big = len((q.history_row("seeded-0") or {}).get("text") or "")
    checks.check(f"the long row holds over a million characters ({big})", big > 1_000_000)

    q.start()
    checks.holds_within("after a restart the main window opens on the history", 20,
                  lambda: s.heading_shown("History"))
    for what, text in LISTED:
        checks.check(what, s.shows(text))
    # Where the right-to-left row's letters are: the number of colours in a strip at each
    # end of its paragraph.
    box = s.place(RTL_TEXT, 15)
    if box:
        x, y, w, h = box
        middle = y + h // 2 - 2
        checks.eq("the right-to-left row leaves the left end of its paragraph empty", 1,
                  colours(150, x, middle))
        checks.check("the right-to-left row starts at the right end of its paragraph",
                     colours(150, x + w - 150, middle) > 1)
    else:
        checks.fail(f"no paragraph \"{RTL_TEXT}\" on the screen")
    export = s.find("push button", "Export CSV", 15)
    checks.check("\"Export CSV\" is enabled", export is not None and "enabled" in export.states)

    checks.section("2. a dictation's row appears on the page")
    q.write_plan({"default": {"text": " " + DICTATED}})
    q.dictate(speech, until=None)
    checks.check("the dictation's row shows without a reload", s.shows(DICTATED, 60))
    checks.eq("quilm.db: one row more", 9, q.history_count())
    dictated = q.history_rows("text LIKE '%quokka%'")
    dictated_id = dictated[0]["id"] if dictated else None
    checks.check("the dictated row has an id", bool(dictated_id))

    checks.section("3. search and delete")
    search_for("quokka")
    checks.check("the search shows the dictated row", s.shows(DICTATED))
    checks.holds_within("the search leaves the other rows out", 10,
                  lambda: s.lacks("Commas, in the middle"))
    # The confirmation lasts 4 s: it is seen on the clicked control itself.
    checks.check("the first click turns the control into \"Confirm delete\"",
                 s.press("push button", "Delete transcription", "Confirm delete", 15))
    checks.eq("quilm.db: nothing deleted by the first click", 9, q.history_count())
    checks.check("unconfirmed, the control turns back by itself",
                 s.find("push button", "Delete transcription", 20) is not None)
    checks.eq("quilm.db: nothing deleted by the unconfirmed click", 9, q.history_count())
    # The confirmation lasts 4 s from when it shows, and a walk through the screen takes
    # seconds on a loaded machine: the confirming click follows the first at once, in the
    # same place, as a user's would.
    xdotool("click", "--repeat", "2", "--delay", "300", "1")
    checks.holds_within("the row leaves the page", 30, lambda: s.lacks(DICTATED))
    checks.holds_within("quilm.db: the row is deleted", 10, lambda: q.history_row(dictated_id) is None)
    checks.eq("quilm.db: the seeded rows remain", 8, q.history_count())
    search_for("")
    checks.check("an empty search lists the rows again", s.shows("Commas, in the middle, and at the end,"))

    checks.section("4. export through the save dialog")
    s.click("push button", "Export CSV")

    def dialog():
        found = desk.x.search(name="^Export Transcription History$", visible=True)
        return found[0] if found else None

    shown = wait_until("a save dialog \"Export Transcription History\"", 20, dialog)
    checks.eq("the save dialog is transient for the main window", q.main_window,
              desk.x.transient_for(shown))

    def frame_inside():
        frame, area = desk.x.frame(shown), desk.x.work_area()
        return (frame and area and frame[0] >= area[0] and frame[1] >= area[1]
                and frame[0] + frame[2] <= area[0] + area[2]
                and frame[1] + frame[3] <= area[1] + area[3])

    checks.holds_within("the save dialog's frame is inside the work area", 10, frame_inside)
    desk.x.activate(shown)
    # The name field has the focus with the proposed name selected; a full path replaces it.
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", str(export_file))
    xdotool("key", "Return")
    checks.holds_within("the export file is written", 20,
                  lambda: export_file.exists() and export_file.stat().st_size > 0)
    checks.holds_within("the dialog has closed", 10, lambda: dialog() is None)
    problems = csv_problems(export_file, q) if export_file.exists() else ["no export file"]
    for p in problems:
        print("   ", p)
    checks.check("Python's csv module reads every row back whole", not problems)

    checks.section("5. the theme chosen on the Appearance page")
    s.click("link", "Settings")
    s.click("link", "Appearance")
    checks.holds_within("the Appearance page", 15, lambda: s.heading_shown("Appearance"))
    s.click("toggle button", "Vampire")
    checks.check("the page says so", s.shows("Vampire", 5))
    # The mode lives in the web view's storage; the shell keeps only the look the next
    # start paints first, and settings.json is left as it was.
    start_theme = q.data_dir / "start-theme"
    checks.holds_within("start-theme: vampire, for the next start's first paint", 10,
                  lambda: start_theme.exists() and start_theme.read_text().strip() == "vampire")
    checks.check("settings.json: the theme not written there", q.setting("theme") != "vampire")
    # WebKit writes the page's storage to disk a moment after the page set it; a restart
    # before then starts without the mode.
    wait_until("the mode in the web view's storage on disk", 30,
               lambda: q.page_stored("quilm-theme") == "vampire")
    q.restart()
    checks.holds_within("after a restart: the history", 20, lambda: s.heading_shown("History"))
    # The navigation bar below its links is the card colour of the theme in force.
    poll(10, lambda: pixel(q.main_window, 8, 600) == VAMPIRE_CARD)
    checks.eq("after a restart the navigation bar has Vampire's card colour", VAMPIRE_CARD,
              pixel(q.main_window, 8, 600))
    s.click("link", "Settings")
    s.click("link", "Appearance")
    checks.check("the Appearance page says Vampire is in use", s.shows("Vampire", 10))

    checks.section("end")
    checks.check("program still running", q.alive())


if __name__ == "__main__":
    run(main, name="history", screen_reader=True, tools=("xdotool", "import", "sox"))
