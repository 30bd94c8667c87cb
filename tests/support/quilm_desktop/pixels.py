"""The screen's pixels as a user sees them, through programs/screen_probe.cpp.

The pixels are the root window's, so with a compositor they are what the screen shows. Grabs
are PNG files in a folder of shots, named by the test; a rectangle is (x, y, w, h).

    probe = Probe(paths.screen_probe, desk.work / "shots")
    probe.grab(name, rect)                 the rectangle's pixels as shots/NAME.png
    probe.diff(a, b, rect=None) -> Diff    pixels that differ (a channel by more than 16) and
                                           the box around them, in the whole grabs or in rect
    probe.colour(name, x, y) -> "#rrggbb"
    probe.light(name) -> float             the share of light pixels in percent
    probe.frames(name, rect, ms, every) -> [(ms, light %, path)]
                                           a grab every EVERY ms for MS ms, from the first
    probe.close(window)                    asks the window manager to close the window, as
                                           its title bar's close button does
A grab or a comparison that the probe cannot make raises ProbeError.
"""
import pathlib
from collections import namedtuple

from .processes import run

Diff = namedtuple("Diff", "pixels largest box")


class ProbeError(Exception):
    pass


def _run(argv, timeout=30):
    done = run(argv, timeout)
    if done.returncode is None:
        raise ProbeError(f"{' '.join(map(str, argv))}: no answer within {timeout} s")
    if done.returncode != 0:
        raise ProbeError(f"{' '.join(map(str, argv))}: {done.stderr.strip() or done.returncode}")
    return done.stdout


class Probe:
    def __init__(self, program, shots):
        self.program = str(program)
        self.shots = pathlib.Path(shots)
        self.shots.mkdir(parents=True, exist_ok=True)

    def path(self, name):
        name = str(name)
        return pathlib.Path(name) if name.startswith("/") else self.shots / f"{name}.png"

    def grab(self, name, rect):
        _run([self.program, "grab", *rect, self.path(name)])
        return self.path(name)

    def diff(self, a, b, rect=None):
        words = _run([self.program, "diff", self.path(a), self.path(b), *(rect or ())]).split()
        return Diff(int(words[0]), int(words[1]), tuple(int(w) for w in words[2:6]))

    def colour(self, name, x, y):
        return _run([self.program, "colour", self.path(name), x, y]).strip()

    def light(self, name):
        return float(_run([self.program, "light", self.path(name)]))

    def frames(self, name, rect, ms, every):
        folder = self.shots / name
        folder.mkdir(parents=True, exist_ok=True)
        out = _run([self.program, "frames", *rect, ms, every, folder], timeout=ms / 1000 + 60)
        pictures = sorted(folder.glob("frame-*.png"))
        rows = [line.split() for line in out.splitlines() if line.strip()]
        return [(int(r[0]), float(r[1]), p) for r, p in zip(rows, pictures)]

    def close(self, window):
        _run([self.program, "close", window])

