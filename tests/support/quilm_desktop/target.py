"""The other application of the paste tests (tests/paste/paste_target): a window with one
focused text entry, driven over pipes: a line sent asks for the entry's text."""
import subprocess

from .checks import Abort, Timeout
from .paths import paths
from .processes import Lines, spawn


class Target:
    def __init__(self, desk):
        self.desk = desk
        self.program = paths.paste_target
        self.err_file = desk.work / "target.err"
        self.popen = None
        self.window = None

    def start(self, seconds=60):
        self.popen = spawn([self.program], log=self.err_file, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, ends_with=self.desk)
        self._lines = Lines(self.popen.stdout)
        # A GTK start on a machine busy with builds and other desktop tests took over 20 s;
        # the program itself is given 60 s for its start-up line.
        line = self._lines.next(seconds)
        words = (line or "").split()
        if len(words) != 2 or words[0] != "ready" or not words[1].isdigit():
            raise Abort(f"the target application did not start: no \"ready\" line from "
                        f"{self.program} within {seconds} s (it said {line!r})")
        self.window = int(words[1])
        return self

    def text(self, seconds=5):
        """The entry's text; Abort when the target stopped answering (5 s)."""
        try:
            self.popen.stdin.write(b"\n")
            self.popen.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise Abort("the target application stopped answering (its input is closed)") from None
        line = self._lines.next(seconds)
        if line is None:
            raise Timeout(f"the target application stopped answering: no text within {seconds} s")
        return line

    def text_differs(self, before):
        """The entry's text once it is not BEFORE any more (for waits)."""
        text = self.text()
        return text if text != before else None

    def activate(self):
        self.desk.x.activate(self.window, "the target window")

    def stop(self):
        if self.popen is None:
            return
        try:
            self.popen.stdin.close()
        except OSError:
            pass
        self.desk.stop(self.popen, 3.0)
        self.popen = None
