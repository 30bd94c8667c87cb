"""The program's log file, read from a point on: a Cursor marks the log's end at one moment,
and everything it reads is what the program wrote after that."""
import pathlib
import re

from .checks import Timeout, poll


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
        """A line of the whole log holds TEXT."""
        return text in self.text()

    def cursor(self):
        """A cursor at the log's current end."""
        return Cursor(self, self.size())

    def start(self):
        """A cursor at the log's beginning (everything the log holds)."""
        return Cursor(self, 0)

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
        """How many lines after the cursor hold TEXT."""
        return sum(1 for line in self.lines() if text in line)

    def find(self, text):
        """The first line after the cursor holding TEXT, or None."""
        return next((line for line in self.lines() if text in line), None)

    def search(self, pattern):
        """The first re.Match of PATTERN in a line after the cursor, or None."""
        rx = re.compile(pattern)
        for line in self.lines():
            m = rx.search(line)
            if m:
                return m
        return None

    def wait_for(self, text, seconds):
        """The first line after the cursor holding TEXT, waited for; Timeout naming the
        text and the log otherwise."""
        line = poll(seconds, lambda: self.find(text))
        if line is None:
            raise Timeout(f"no \"{text}\" line in {self.log.path}: not within {seconds:g} s")
        return line

    def wait_any(self, texts, seconds):
        """The first line after the cursor holding one of TEXTS, waited for."""
        def found():
            for line in self.lines():
                if any(t in line for t in texts):
                    return line
            return None

        line = poll(seconds, found)
        if line is None:
            names = " or ".join(f"\"{t}\"" for t in texts)
            raise Timeout(f"no {names} line in {self.log.path}: not within {seconds:g} s")
        return line

    def within(self, text, seconds):
        """True when a line holding TEXT came within SECONDS (for checks.check)."""
        return poll(seconds, lambda: self.find(text)) is not None
