#!/usr/bin/python3
"""Quit from the tray while a dictation runs: the program ends only once the dictation is
transcribed, on the clipboard and in the history, and the log says that the quit waited
for it; a quit with nothing going on ends the program at once.

The desktop: Xvfb, openbox, trayer, an isolated PulseAudio server with a virtual
microphone, the paste target (tests/paste/paste_target) in front, and a clipboard manager
of the test's own (the driver's clipboard_manager), which takes the clipboard's text when the
program ends, as a desktop's does: the clipboard is read after the program has gone.

  1. Quit while recording: the recording is stopped, transcribed, copied and saved, but not
     pasted (the user asked to quit, not to type into the window in front).
  2. Quit while transcribing (the recogniser held by its plan's gate until the quit waits):
     the dictation ends as the user's own stop asked, pasted too.
  3. Quit with no dictation: the program ends without waiting.
Each quit is the tray menu's "Quit" (a right click on the icon, then its second item).

QUILM_E2E_KEEP=1 keeps the temporary folder (log, database, program output)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, run, wait_until  # noqa: E402
from quilm_desktop.processes import run as command  # noqa: E402

TRAY_ICON_MAX = 64  # the tray icon's window is small; the main window bears the same class
WAITING = "[quit] waiting for the dictation to finish (at most 60 s)"
FINISHED = "[quit] the dictation finished; quitting"

# Each row: the title, what the recogniser answers, whether the quit comes while the
# recogniser is held (transcribing) or while recording, and whether the text is pasted.
CASES = [
    dict(title="1. quit while recording", text="Kept when quitting.", held=False, pasted=False,
         state="recording"),
    dict(title="2. quit while transcribing", text="Finished before the end.", held=True,
         pasted=True, state="transcribing"),
]


def tray_quit(desk, q):
    """The tray menu's "Quit": a right click on the program's tray icon, then, once the menu
    shows, Down twice and Return."""
    def icon():
        for window in desk.x.search(cls="^main$", pid=q.pid):
            g = desk.x.geometry(window)
            if g and g[2] <= TRAY_ICON_MAX and g[3] <= TRAY_ICON_MAX:
                return g
        return None
    x, y, w, h = wait_until("the program's icon in the tray", 30, icon)
    shown = set(desk.x.search(pid=q.pid))
    command(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"], 10)
    wait_until("the tray menu shown", 10, lambda: set(desk.x.search(pid=q.pid)) - shown)
    desk.x.key("Down", "Down", "Return")


def main(desk):
    c = desk.checks
    c.section("desktop")
    desk.start_clipboard_manager()
    c.ok(f"{desk.describe()}, a PulseAudio server with a virtual microphone and a clipboard manager")
    target = desk.target()
    speech = desk.speech(4)
    q = desk.quilm()
    gate = desk.work / "recogniser-gate"

    for case in CASES:
        c.section(case["title"])
        gate.unlink(missing_ok=True)
        plan = {"text": " " + case["text"]}
        if case["held"]:
            plan["gate"] = str(gate)
        q.write_plan({"default": plan})
        q.start()
        target.activate()
        before = target.text()

        def transcribing(d):
            d.cursor.wait_line("[Recording] stop requested: reason=shortcut state=recording", 30)
            wait_until("the recogniser called for the last chunk", 30,
                       lambda: any(line.startswith(f"{d.id}-") for line in q.calls()))

        # Stopped by the user's own press while the recogniser is held, or by the quit.
        d = q.dictate(speech, stop=None if case["held"] else False, until=None,
                      after_stop=transcribing if case["held"] else None)
        log, row_id = d.cursor, d.id
        if row_id is None:
            raise Abort("no \"[recording] started {id}\" line")
        tray_quit(desk, q)
        log.wait_line(WAITING, 30)
        c.ok(f"log: \"{WAITING}\"")
        requested = f"[Recording] quit requested, state={case['state']}"
        log.wait_line(requested, 30)
        c.ok(f"log: \"{requested}\"")
        if case["held"]:
            gate.touch()
        else:
            log.wait_line("[Recording] stop requested: reason=quit state=recording", 30)
            c.ok("log: \"[Recording] stop requested: reason=quit state=recording\"")
        status = q.poll_exit(90)
        c.eq("the program ended with exit status 0", 0, status)
        c.check(f"log: \"{FINISHED}\"", log.has(FINISHED))
        c.check("log: \"[Recording] transcribed:\" before the end", log.has("[Recording] transcribed:"))
        outcome = ("[Recording] paste outcome: pasted" if case["pasted"] else
                   "[Recording] paste outcome: copied-only reason=paste-failed "
                   "(not pasted: Quilm is quitting)")
        c.check(f"log: \"{outcome}\"", log.has(outcome))
        c.eq(f"history: row {row_id} holds the text", case["text"],
             (q.history_row(row_id) or {}).get("text", ""))
        c.holds_within("clipboard (kept by the clipboard manager) holds the text", 10,
                 lambda: desk.clipboard() == case["text"])
        c.eq("target's entry", before + case["text"] if case["pasted"] else before, target.text())
        recorder = q.recorder_dir
        c.check("recorder folder empty", not recorder.exists() or not any(recorder.iterdir()))

    c.section("3. quit with no dictation")
    q.start()
    log = q.log.cursor()
    tray_quit(desk, q)
    c.eq("the program ended with exit status 0", 0, q.poll_exit(30))
    c.check("log: no wait for a dictation", not log.has("[quit] waiting"))


if __name__ == "__main__":
    run(main, name="quit", wm=True, tray=True, sound=True, tools=("xclip", "xdotool", "sox"))
