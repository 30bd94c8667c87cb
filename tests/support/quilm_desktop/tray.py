"""The program's tray icon as a user sees it in the tray host: programs/tray_watch.cpp reads
the icon's pixels in trayer's panel and writes one line "<ms since the epoch> <state>" at
the start and at every change ("idle", "recording", "transcribing" or "none")."""
import pathlib
import time

from .checks import wait_until
from .log import file_lines
from .paths import paths
from .processes import spawn


class TrayWatch:
    """tray_watch on trayer's panel window (desk.panel: a desktop with tray=True), started in
    DESK and ended with it; its lines go to LOG (a file in the desktop's work folder)."""

    def __init__(self, desk, log):
        self.log = pathlib.Path(log)
        self._err = self.log.with_suffix(".err")
        self._err.write_bytes(b"")
        with open(self.log, "w") as out:
            self.process = spawn([paths.tray_watch, desk.panel], log=self._err, stdout=out,
                                 ends_with=desk)

    def states(self):
        seen = []
        for line in file_lines(self.log):
            parts = line.split()
            if len(parts) == 2 and parts[0].isdigit():
                seen.append((int(parts[0]), parts[1]))
        return seen

    def state(self):
        """The state the icon shows now (the last line), or None before the first line."""
        seen = self.states()
        return seen[-1][1] if seen else None

    def wait_state(self, state, seconds):
        """STATE once the icon shows it; Timeout after SECONDS."""
        wait_until(f"the tray icon shows {state}", seconds, lambda: self.state() == state)
        return state

    def since(self, start_ms):
        """The states shown from START_MS on: the one shown at START_MS, then each change,
        without "none" (no icon drawn for a frame) and without repeats."""
        seen = self.states()
        before = [s for t, s in seen if t < start_ms][-1:]
        after = [s for t, s in seen if t >= start_ms]
        shown = []
        for s in before + after:
            if s != "none" and (not shown or shown[-1] != s):
                shown.append(s)
        return shown

    def tail(self, lines=12):
        """The last lines the watcher wrote and its errors (a diagnostic)."""
        text = file_lines(self.log)[-lines:]
        err = file_lines(self._err)[-lines:]
        errors = ["--- tray_watch errors", *err] if err else []
        return "\n".join(["--- tray states seen", *text, *errors])


def now_ms():
    """Milliseconds since the epoch, the clock tray_watch stamps its lines with."""
    return time.time_ns() // 1_000_000
