"""The program's log file, read from a point on: a Cursor marks the log's end at one moment,
and everything it reads is what the program wrote after that."""
import pathlib
import re

from .checks import Timeout, poll


def file_lines(path):
    """The lines of a text file; [] while it does not exist (yet) or cannot be read."""
    try:
        return pathlib.Path(path).read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError:
        return []


class Log:
    def __init__(self, path):
        self.path = pathlib.Path(path)

    def _bytes(self, offset=0):
        try:
            with open(self.path, "rb") as f:
                f.seek(offset)
                return f.read()
        except OSError:
            return b""

    def size(self):
        try:
            return self.path.stat().st_size
        except OSError:
            return 0

    def text(self):
        return self._bytes().decode("utf-8", "replace")

    def has(self, text):
        return text in self.text()

    def cursor(self):
        return Cursor(self, self.size())

    def tail(self, lines=30):
        return "\n".join(self.text().splitlines()[-lines:])


class Cursor:
    def __init__(self, log, offset):
        self.log = log
        self.offset = offset

    def text(self):
        """What the log holds after the cursor (a file that shrank is read from its start)."""
        offset = self.offset if self.log.size() >= self.offset else 0
        return self.log._bytes(offset).decode("utf-8", "replace")

    def lines(self):
        return self.text().splitlines()

    def has(self, text):
        return text in self.text()

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    def find(self, text):
        return next((line for line in self.lines() if text in line), None)

    def search(self, pattern):
        rx = re.compile(pattern)
        for line in self.lines():
            m = rx.search(line)
            if m:
                return m
        return None

    def poll_line(self, text, seconds):
        """The first line after the cursor that holds TEXT, within SECONDS; None otherwise."""
        return poll(seconds, lambda: self.find(text))

    def wait_line(self, text, seconds):
        """The first line after the cursor that holds TEXT; Timeout after SECONDS."""
        line = self.poll_line(text, seconds)
        if line is None:
            raise Timeout(f"no \"{text}\" line in {self.log.path}: not within {seconds:g} s")
        return line
