"""Report lines and waits with deadlines.

Every check prints one line, "  ok    what" or "  FAIL  what"; Checks counts the failed ones
for the verdict that run() prints. Every wait has a deadline in seconds of the clock (however
slow a step is on a busy machine) and names what it waited for when the deadline passes.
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


def within(seconds, predicate, interval=0.02):
    """True when the predicate held within SECONDS (poll as a truth value)."""
    return bool(poll(seconds, predicate, interval))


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
            raise TypeError(f"check({what!r}): a condition, not a callable (within() polls one)")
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

    def within(self, what, seconds, predicate, interval=0.02):
        if poll(seconds, predicate, interval):
            self.ok(what)
            return True
        self.fail(f"{what}: not within {seconds:g} s")
        return False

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
