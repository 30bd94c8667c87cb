"""Report lines and waits with deadlines.

Every check prints one line, "  ok    what" or "  FAIL  what"; Checks counts the failed ones
for the verdict that run() prints. Every wait has a deadline in seconds of the clock (however
slow a step is on a busy machine) and names what it waited for when the deadline passes.

The names say what a wait gives, here and in every part of the driver:
  poll...     the value looked for, or None once the deadline passed
  wait...     the value looked for, or Timeout (an Abort) naming what it waited for
  holds...    a check (Checks): one ok or FAIL line, and its truth
"""
import time


class Abort(Exception):
    """A step that the rest of the test depends on did not happen: run() prints its FAIL
    line and the diagnostics, and the test ends with exit 1."""


class Timeout(Abort):
    """A wait whose deadline passed; its text names what it waited for."""


def _out(line):
    print(line, flush=True)


def poll(seconds, predicate, interval=0.02):
    """The predicate's first truthy value within SECONDS, or None once they have passed.
    The predicate is asked once more at the deadline, so a slow probe still gets its last
    look."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def wait_until(what, seconds, predicate, interval=0.02):
    """The predicate's first truthy value; Timeout("WHAT: not within N s") otherwise."""
    value = poll(seconds, predicate, interval)
    if not value:
        raise Timeout(f"{what}: not within {seconds:g} s")
    return value


class Checks:
    def __init__(self):
        self.failures = 0
        self.passed = 0

    def ok(self, what):
        self.passed += 1
        _out(f"  ok    {what}")

    def fail(self, what):
        self.failures += 1
        _out(f"  FAIL  {what}")

    def check(self, what, condition):
        """ok or FAIL by the truth of CONDITION (a value, not a callable); returns it."""
        if callable(condition):
            raise TypeError(f"check({what!r}): a condition, not a callable (holds_within() polls one)")
        if condition:
            self.ok(what)
        else:
            self.fail(what)
        return bool(condition)

    def eq(self, what, expected, actual):
        if expected == actual:
            self.ok(what)
            return True
        self.fail(f"{what}: expected [{expected}], saw [{actual}]")
        return False

    def holds_within(self, what, seconds, predicate, interval=0.02):
        """ok once the predicate holds within SECONDS, FAIL when it did not by then."""
        if poll(seconds, predicate, interval):
            self.ok(what)
            return True
        self.fail(f"{what}: not within {seconds:g} s")
        return False

    def holds_throughout(self, what, seconds, predicate, interval=0.02):
        """ok when the predicate holds at every look for SECONDS on end, FAIL at the first
        look where it does not (a later change is not missed, as one look after a pause
        would miss it)."""
        start = time.monotonic()
        while True:
            if not predicate():
                self.fail(f"{what}: no longer so after {time.monotonic() - start:.2f} s")
                return False
            if time.monotonic() - start >= seconds:
                self.ok(what)
                return True
            time.sleep(interval)

    def section(self, title):
        _out(f"== {title}")

    def note(self, text):
        """A line that is no check (a time measured, what a probe saw)."""
        _out(f"        {text}")

    def verdict(self):
        if self.failures:
            _out(f"{self.failures} check(s) failed")
            return 1
        _out("every check held")
        return 0
