"""The sounds in a capture of the sound server's monitor, told apart and compared with their files.

A capture is signed 16-bit little-endian mono at a known rate (what parecord --raw writes); the
files may have other rates, channels and 16 or 24 bits (their first channel is compared). Each
sound in the capture is a stretch louder than the floor with less than a gap of quiet inside;
it is told apart from the others by its pitch (zero crossings), and compared with its file by
its peak and by how long it stays above the floor.

    watcher = Watcher(capture_path, rate)     follows the capture while it grows (a thread)
    watcher.heard                             how many sounds have ended so far (the quiet of
                                              a gap followed each)
    watcher.samples                           how many samples it has looked at
    watcher.stop()
    heard, lines = compare(capture_path, rate, {"start": "start.wav", ...})
                                              each sound heard as (name, whole), and one line
                                              of description per sound
"""
import array
import math
import sys
import threading
import wave

FLOOR_DB = -50.0  # quieter than this is silence
GAP_S = 0.05  # quiet inside one sound
PEAK_TOLERANCE_DB = 1.0
LENGTH_TOLERANCE_S = 0.01
BLOCK = 256  # samples looked at together: a block quieter than the floor is skipped whole
CAPTURE_FULL = 32768  # the capture's full scale


def db(value):
    return 20 * math.log10(value) if value > 0 else -200.0


def read_wav(path):
    """(rate, the first channel's samples in -1..1) of a 16- or 24-bit PCM file."""
    with wave.open(str(path), "rb") as f:
        width, rate, channels = f.getsampwidth(), f.getframerate(), f.getnchannels()
        data = f.readframes(f.getnframes())
    if width not in (2, 3):
        raise ValueError(f"{path}: only 16- and 24-bit files are compared")
    frame = width * channels
    full = float(1 << (8 * width - 1))
    return rate, [
        int.from_bytes(data[i : i + width], "little", signed=True) / full
        for i in range(0, len(data) - frame + 1, frame)
    ]


def stretches(samples, rate, full=1.0):
    """(first, last) sample indexes of the sounds: above the floor, gaps shorter than GAP_S.

    FULL is the samples' full scale (1.0 for the files, CAPTURE_FULL for the capture)."""
    floor = 10 ** (FLOOR_DB / 20) * full
    gap = int(GAP_S * rate)
    found, start, last = [], None, None
    for block in range(0, len(samples), BLOCK):
        part = samples[block : block + BLOCK]
        if not part or (max(part) < floor and -min(part) < floor):
            continue
        for i, s in enumerate(part, block):
            if abs(s) < floor:
                continue
            if start is None:
                start = i
            elif i - last > gap:
                found.append((start, last))
                start = i
            last = i
    if start is not None:
        found.append((start, last))
    return found


def describe(samples, rate, first, last, full=1.0):
    """Peak in dBFS, length in seconds above the floor, pitch from the zero crossings."""
    part = samples[first : last + 1]
    crossings = sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0))
    length = len(part) / rate
    return {
        "peak": db(max(abs(s) for s in part) / full),
        "length": length,
        "pitch": crossings / 2 / length if length else 0.0,
        "at": first / rate,
    }


def samples_of(data):
    """The 16-bit samples of raw little-endian bytes (a sample still being written left out)."""
    raw = array.array("h")
    raw.frombytes(data[: len(data) - len(data) % 2])
    if sys.byteorder != "little":
        raw.byteswap()
    return raw


def read_capture(path):
    with open(path, "rb") as f:
        return samples_of(f.read())


def describe_file(path):
    """The description of the sound in a file, from its first loud sample to its last."""
    rate, samples = read_wav(path)
    found = stretches(samples, rate)
    if not found:
        raise ValueError(f"{path}: silent")
    return describe(samples, rate, found[0][0], found[-1][1])


def compare(capture_path, rate, files):
    """The sounds of the capture, each named after the file nearest in pitch.

    FILES maps a name to its file. Returns ([(name, whole)...], [a line per sound heard]):
    whole when its peak and its length are those of its file."""
    wants = {name: describe_file(path) for name, path in files.items()}
    capture = read_capture(capture_path)
    heard, lines = [], []
    for first, last in stretches(capture, rate, CAPTURE_FULL):
        sound = describe(capture, rate, first, last, CAPTURE_FULL)
        name = min(wants, key=lambda n: abs(math.log(max(sound["pitch"], 1) / wants[n]["pitch"])))
        want = wants[name]
        whole = (
            abs(sound["peak"] - want["peak"]) <= PEAK_TOLERANCE_DB
            and abs(sound["length"] - want["length"]) <= LENGTH_TOLERANCE_S
        )
        heard.append((name, whole))
        lines.append(
            f"{sound['at']:7.2f} s  {name:5}  peak {sound['peak']:6.1f} dBFS (file {want['peak']:6.1f})"
            f"  length {sound['length']:.3f} s (file {want['length']:.3f})  {'whole' if whole else 'CUT'}"
        )
    return heard, lines


class Watcher:
    """Follows a capture while it grows and counts the sounds that have ended.

    A sound has ended once the quiet of a gap follows it, so a test waits for what has been
    heard rather than for the clock. The reading runs in a thread of its own until stop()."""

    def __init__(self, capture_path, rate):
        self.path = capture_path
        self.rate = rate
        self.ends = []  # the seconds into the capture where each sound ended
        self._samples = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, name="sound-watcher", daemon=True)
        self._thread.start()

    @property
    def heard(self):
        with self._lock:
            return len(self.ends)

    @property
    def samples(self):
        with self._lock:
            return self._samples

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def _follow(self):
        floor = 10 ** (FLOOR_DB / 20) * CAPTURE_FULL
        gap = int(GAP_S * self.rate)
        seen = 0  # samples looked at
        loud_until = None  # the end of the last loud block of a sound not yet ended
        rest = b""
        with open(self.path, "rb") as capture:
            while not self._stop.is_set():
                data = rest + capture.read()
                if len(data) < 2 * BLOCK:
                    rest = data
                    self._stop.wait(0.02)
                    continue
                whole = len(data) - len(data) % (2 * BLOCK)
                rest = data[whole:]
                pending = samples_of(data[:whole])
                for block in range(0, len(pending), BLOCK):
                    part = pending[block : block + BLOCK]
                    seen += len(part)
                    if max(part) >= floor or -min(part) >= floor:
                        loud_until = seen
                    elif loud_until is not None and seen - loud_until > gap:
                        with self._lock:
                            self.ends.append(loud_until / self.rate)
                        loud_until = None
                with self._lock:
                    self._samples = seen
