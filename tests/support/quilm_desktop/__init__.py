"""The driver of Quilm's desktop tests: the built program used as a user uses it, on a private
desktop of the test's own, looked at only where a user or an administrator could look.

A test file (tests/e2e/first_start.py is a short one to copy):

    #!/usr/bin/python3
    \"\"\"What this test does.\"\"\"
    import sys, pathlib
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
    from quilm_desktop import run

    def main(desk):
        c = desk.checks
        c.section("the program")
        q = desk.quilm(settings={"showRecordButton": True})
        q.start()                       # waits for "[startup] Quilm" and the main window
        c.check("the settings file is JSON", q.settings() is not None)
        t = desk.target()               # the paste target, its window in front
        t.activate()
        q.write_plan({"default": {"text": " Hello."}})     # what the recogniser says
        d = q.dictate(desk.speech(4), keys="alt+m", target=t)
        c.eq("the text reached the target", d.before + "Hello.", d.text)
        c.eq("it was pasted", "pasted", d.outcome)
        c.holds_within("the history holds it", 10, lambda: q.history_count() == 1)

    run(main, name="example", tools=("sox",))

q.dictate() is the one dictation step: Alt+M pressed once the program holds it, its
"[Recording] started" line, the speech into the microphone, Alt+M again, then the outcome
(the paste outcome and the line that ends the dictation, or a failure), each under a
deadline; it returns what became of the dictation with the log cursor from before it (d.cursor,
d.outcome, d.end, d.id, d.text, ...). Its parameters cover the variations: START and STOP (a
click on the record button instead of the keys, STOP=False for none), DURING and AFTER_STOP (a
look at the recording, a held recogniser let go), UNTIL (what to wait for at the end),
CLIPBOARD (the clipboard before and after), TARGET (the paste target's text before and after).

run() first checks what the test needs (exit 2 naming a program not built or a tool not
installed), then makes the Desktop, calls main(desk) and prints the verdict: "every check held"
(exit 0) or "N check(s) failed" (exit 1). A step the rest depends on raises Abort(what): its
FAIL line, the diagnostics (desk.diagnostics, callables returning text), exit 1. Everything
the desktop started ends with it, newest first, also on an exception or SIGTERM; helper
processes also end when the test process is killed outright.

Waits are named for what they give (checks.py): poll...(seconds, ...) the value looked for
or None once the deadline passed; wait...(seconds, ...) the value or Timeout (an Abort) that
names what it waited for; Checks.holds_within(what, seconds, predicate) and
holds_throughout(what, seconds, predicate) are checks (an ok or FAIL line). No check depends
on how fast a step was.

Children: processes.spawn(argv, log=..., ends_with=desk) starts every process that runs
beside the test (stopped with the desktop); processes.run(argv, seconds) every command the
test waits for, under its deadline.

The parts (each module's docstrings say more):
  paths       paths.quilm, paths.fixtures, ... from the desktop-paths.json that CMake writes
              (QUILM_DESKTOP_PATHS; by hand: build/release/tests/desktop-paths.json); a
              program is named once, by the CMake target that builds it
  programs/   the driver's helper programs (grab_watch, tray_watch, screen_probe,
              notification_server, clipboard_manager, key_holder), each NAME.cpp built as
              paths.NAME; run() requires them of every test
  checks      Checks (desk.checks): ok, fail, check, eq, holds_within, holds_throughout,
              section, note, verdict; poll(seconds, predicate) -> value or None,
              wait_until(what, seconds, predicate) -> value or Timeout
  xsession    XSession (desk.x): search, active_window, activate, geometry, frame_shown, key, track,
              stop, stop_group, start_tray/stop_tray/panel_window; the `hold` command of
              tests/support/x_session.hpp. QUILM_DISPLAYS=FIRST-LAST keeps a run's X servers
              to those display numbers (100-899 when it is not set)
  pulse       PulseServer (desk.pulse): env, play, kill, pause, resume, client,
              add_speakers, record_speakers; the command (start, play, client, stop, ...)
              of the C++ sound tests
  desktop     Desktop and run(); desk.work (QUILM_E2E_KEEP=1 keeps it), desk.display,
              desk.bus, desk.track, desk.stop, desk.clipboard(), desk.speech(seconds),
              desk.target(), desk.quilm(), desk.start_notification_server,
              desk.start_clipboard_manager
  quilm       Quilm: the world's files (write_settings, write_keybinds, write_plan,
              settings, keybinds, calls), start/stop/restart/second_start/start_as/poll_exit,
              dictate and toggle, the log (q.log, q.log.cursor(): poll_line, wait_line,
              has, count, lines), the history database, the web views' storage
  log         Log and its Cursor; file_lines(path): a file's lines, [] while it is absent
  grabs       Grabs (desk.grabs): the key grabs the X server grants, so that
              q.toggle(keys) presses the recording shortcut exactly once, when the program
              holds it (q.shortcut_ready; after a change on the Keyboard page:
              m = q.grab_mark() before, q.dictate(..., since=m, taken=2) after)
  screen      Screen (desk.screen with screen_reader=True): the pages as a screen reader
              reads them, clicks where it says a control is
  target      Target (desk.target()): the paste target's window and its entry's text
  tray        TrayWatch(desk, log): the tray icon's state from its pixels (wait_state)
  processes   spawn, run (a deadline), stop, stop_group, poll_exit; Lines: a child's output
              line by line, each line under a deadline

QUILM_E2E_KEEP=1 keeps the test's temporary folder (logs, database, screenshots).
"""
from .checks import Abort, Checks, Timeout, poll, wait_until
from .desktop import Desktop, run
from .log import Log, file_lines
from .paths import cannot_run, paths, require_tools
from .processes import Lines, spawn
from .pulse import wav_seconds
from .quilm import Quilm

__all__ = [
    "Abort", "Checks", "Desktop", "Lines", "Log", "Quilm", "Timeout", "cannot_run", "file_lines",
    "paths", "poll", "require_tools", "run", "spawn", "wait_until", "wav_seconds",
]
