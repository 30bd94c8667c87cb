#!/usr/bin/python3
"""The data folder moved aside, then removed, while the built program runs, as a user or a sync
tool does it, with the program used as a user uses it: dictations with Alt+M into another
application, a switch on the Settings page, a second start. Nothing inside the program knows
it is being tested; the checks look at the data folder's files (quilm.db, settings.json, the
log), the second start's exit status and output, and the screen as a screen reader reads it.

The desktop: Xvfb, openbox, a session bus with the accessibility bus, an isolated PulseAudio
server whose default source is a virtual microphone, a GTK application with a focused entry
(tests/paste/paste_target) and the recogniser stand-in (tests/whisper/fake_whisper_cli).

  1. A dictation lands in the data folder's history.
  2. The data folder moved aside: the program goes on in a new folder at the data folder's
     path; a dictation lands in its history (and not in the moved one's), the sounds switch
     in its settings.json, a second start brings the running copy forward (exit 0).
  3. The data folder removed: the same in the folder made again at its path.
  4. No log line names a folder by a descriptor ("/proc/...").

Run by ctest (EndToEnd.DataFolder), or by hand on build/release:
  tests/support/private-network.sh /usr/bin/python3 tests/e2e/data_folder.py
QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check held.
"""
import json
import pathlib
import shutil
import sqlite3
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import file_lines, run, wait_until  # noqa: E402

CLAIMED_AGAIN = "the single copy is claimed again in"
BROUGHT_FORWARD = "Quilm is already running; its main window was brought forward"


def history_texts(folder):
    """The texts in FOLDER's quilm.db ([] when there is none)."""
    file = folder / "quilm.db"
    if not file.exists():
        return []
    db = sqlite3.connect(f"file:{file}?mode=ro", uri=True)
    try:
        return [row[0] for row in db.execute("SELECT text FROM transcriptions")]
    except sqlite3.Error:
        return []
    finally:
        db.close()


def setting(folder, key):
    try:
        return json.loads((folder / "settings.json").read_text())[key]
    except (OSError, ValueError, KeyError):
        return None


def main(desk):
    c, s = desk.checks, desk.screen
    speech = desk.speech(4)
    q = desk.quilm()
    target = desk.target()
    desk.diagnostics += [q.tails, s.diagnostic]

    def dictate(text):
        """Alt+M, the speech, Alt+M; the recogniser says TEXT. True once the text reached
        the other application."""
        q.write_plan({"default": {"text": " " + text}})
        target.activate()
        d = q.dictate(speech, target=target)
        return d.text == d.before + text

    def second_start(what):
        status, out = q.second_start(seconds=30)
        c.eq(f"{what}: a second start ends with exit 0", 0, status)
        c.check(f"{what}: it brought the running copy forward ({out.splitlines()[-1:]})",
                BROUGHT_FORWARD in out)

    c.section("desktop")
    c.ok(desk.describe())

    c.section("1. a dictation in the data folder")
    q.start()
    wait_until("the first start's welcome", 30, lambda: s.heading_shown("Welcome to Quilm"))
    s.click("push button", "Start using Quilm")
    wait_until("the history after \"Start using Quilm\"", 20, lambda: s.heading_shown("History"))
    c.check("dictated into the other application", dictate("Before the move."))
    c.holds_within("quilm.db holds the dictation", 30,
             lambda: "Before the move." in history_texts(q.data_dir))

    c.section("2. the data folder moved aside")
    aside = q.data_root / "moved-aside"
    q.data_dir.rename(aside)
    c.holds_within("the running copy claims again in a new folder at the data folder's path", 30,
             lambda: q.log.has(CLAIMED_AGAIN))
    c.check("dictated into the other application", dictate("After the move."))
    c.holds_within("the new folder's quilm.db holds the new dictation", 30,
             lambda: "After the move." in history_texts(q.data_dir))
    c.check("and not the old one", "Before the move." not in history_texts(q.data_dir))
    c.check("the moved folder's quilm.db did not get it",
            "After the move." not in history_texts(aside))
    s.open_page(q, "Settings")
    s.click("toggle button", "Enable sounds")
    c.holds_within("the sounds switch lands in the new folder's settings.json", 30,
             lambda: setting(q.data_dir, "allowSounds") is False)
    c.check("and not in the moved folder's", setting(aside, "allowSounds") is not False)
    second_start("after the move")

    c.section("3. the data folder removed")
    cursor = q.log.cursor()
    shutil.rmtree(q.data_dir)
    c.holds_within("the running copy claims again in the folder made at the data folder's path", 30,
             lambda: cursor.has(CLAIMED_AGAIN))
    c.eq("the folder made again is the user's alone", 0o700, q.data_dir.stat().st_mode & 0o777)
    second_start("after the removal")
    c.check("dictated into the other application", dictate("After the removal."))
    c.holds_within("the folder made again holds the dictation", 30,
             lambda: history_texts(q.data_dir) == ["After the removal."])

    c.section("4. the log")
    for folder in (aside, q.data_dir):
        lines = file_lines(folder / "logs" / "quilm.log")
        c.eq(f"no line of {folder.name}'s log names a descriptor", [],
             [line for line in lines if "/proc/" in line])
    c.check("the log names the data folder by its path",
            q.log.has(f"[data] the data folder {q.data_dir} is another folder now"))
    c.check("program still running", q.alive())


if __name__ == "__main__":
    run(main, name="data-folder", screen_reader=True, tools=("sox",))
