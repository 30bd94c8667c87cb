"""The driver of Quilm's desktop tests: the built program used as a user uses it, on a private
desktop of the test's own, looked at only where a user or an administrator could look.

A test file (tests/e2e/first_start.py is a short one to copy):

    #!/usr/bin/python3
    \"\"\"What this test does.\"\"\"
    import sys, pathlib
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
    from quilm_desktop import paths, run, wait_until

    def main(desk):
        c = desk.checks
        c.section("the program")
        q = desk.quilm(settings={"showRecordButton": True})
        q.start()                       # waits for "[startup] Quilm" and the main window
        c.check("the settings file is JSON", q.settings() is not None)
        t = desk.target()               # the paste target, its window in front
        t.activate()
        q.toggle("alt+m")               # a dictation starts: one press, answered
        desk.pulse.play(paths.fixtures / "jfk.wav")
        q.toggle("alt+m")               # and ends

    run(main, name="example", programs=("paste_target",), tools=("sox",))

run() first checks what the test needs (exit 2 naming a program not built or a tool not
installed), then makes the Desktop, calls main(desk) and prints the verdict: "every check held"
(exit 0) or "N check(s) failed" (exit 1). A step the rest depends on raises Abort(what): its
FAIL line, the diagnostics (desk.diagnostics, callables returning text), exit 1. Everything the desktop started ends with it, newest first, also on an exception or
SIGTERM; helper processes also end when the test process is killed outright.

The parts (each module's docstrings say more):
  paths       paths.quilm, paths.fixtures, ... from the desktop-paths.json that CMake writes
              (QUILM_DESKTOP_PATHS; by hand: build/release/tests/desktop-paths.json)
  checks      Checks (desk.checks): ok, fail, check, eq, within, section, note, verdict;
              wait_until(what, seconds, predicate) -> value or Timeout (an Abort);
              poll, within. Every wait has a deadline and names what it waited
              for; no check depends on how fast a step was.
  xsession    XSession (desk.x): search, active_window, activate, geometry, key, track,
              spawn, stop_group, start_tray/stop_tray/panel_window; the `hold` command
              of tests/support/x_session.hpp
  pulse       PulseServer (desk.pulse): env, play, kill, pause, resume, client,
              add_speakers, record_speakers; the command (start, play, client, stop, ...)
              of the C++ sound tests
  desktop     Desktop and run(); desk.work (QUILM_E2E_KEEP=1 keeps it), desk.display,
              desk.bus, desk.spawn, desk.target(), desk.quilm(), desk.start_notification_server
  quilm       Quilm: the world's files (write_settings, write_keybinds, write_plan,
              settings, keybinds, calls), start/stop/restart/second_start/start_as, the
              log (q.log, q.log.cursor(): wait_for, has, count, lines), the history
              database, the web views' storage
  log         Log and its Cursor; file_lines(path): a file's lines, [] while it is absent
  grabs       Grabs (desk.grabs): the key grabs the X server grants, so that
              q.toggle(keys) presses the recording shortcut exactly once, when the program
              holds it (q.shortcut_ready; after a change on the Keyboard page:
              m = q.grab_mark() before, q.toggle(keys, since=m, taken=2) after)
  screen      Screen (desk.screen with screen_reader=True): the pages as a screen reader
              reads them, clicks where it says a control is
  target      Target (desk.target()): the paste target's window and its entry's text
  processes   run (subprocess.run with a deadline), stop, stop_group, wait_exit; Lines: a
              child's output line by line, each line under a deadline

QUILM_E2E_KEEP=1 keeps the test's temporary folder (logs, database, screenshots).
"""
from .checks import Abort, Checks, Timeout, poll, wait_until, within
from .desktop import Desktop, run
from .log import Log, file_lines
from .paths import cannot_run, paths, require_tools
from .processes import Lines
from .pulse import wav_seconds
from .quilm import Quilm

__all__ = [
    "Abort", "Checks", "Desktop", "Lines", "Log", "Quilm", "Timeout", "cannot_run", "file_lines",
    "paths", "poll", "require_tools", "run", "wait_until", "wav_seconds", "within",
]
