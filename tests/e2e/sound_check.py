#!/usr/bin/env python3
"""Finds the sounds in a capture of the sound server's monitor and compares each with its file.

Usage: sound_check.py CAPTURE.raw RATE EXPECTED NAME=FILE.wav...
       sound_check.py --watch CAPTURE.raw RATE HEARD

CAPTURE.raw is signed 16-bit little-endian mono at RATE; the files may have other rates,
channels and 16 or 24 bits (their first channel is compared). EXPECTED names the sounds that
should be heard, in order, separated by commas (for example start,stop,start,stop). Each
sound in the capture is a stretch louder than the floor with less than a gap of quiet
inside; it is told apart from the others by its pitch (zero crossings), and compared with
its file by its peak and by how long it stays above the floor. Prints one line per sound
heard and exits 0 only when the sounds heard are the expected ones, each whole.

With --watch it follows the capture while it grows and adds a line to HEARD for each sound
that has ended (the quiet of a gap follows it), until it is ended itself: a test waits for
what has been heard rather than for the clock, without starting a reader for every look.
"""
import array
import math
import sys
import time
import wave

FLOOR_DB = -50.0  # quieter than this is silence
GAP_S = 0.05  # quiet inside one sound
PEAK_TOLERANCE_DB = 1.0
LENGTH_TOLERANCE_S = 0.01


def db(value):
    return 20 * math.log10(value) if value > 0 else -200.0


def read_wav(path):
    """(rate, the first channel's samples in -1..1) of a 16- or 24-bit PCM file."""
    with wave.open(path, "rb") as f:
        width, rate, channels = f.getsampwidth(), f.getframerate(), f.getnchannels()
        data = f.readframes(f.getnframes())
    if width not in (2, 3):
        sys.exit(f"{path}: only 16- and 24-bit files are compared")
    frame = width * channels
    full = float(1 << (8 * width - 1))
    return rate, [
        int.from_bytes(data[i : i + width], "little", signed=True) / full
        for i in range(0, len(data) - frame + 1, frame)
    ]


BLOCK = 256  # samples looked at together: a block quieter than the floor is skipped whole


def stretches(samples, rate, full=1.0):
    """(first, last) sample indexes of the sounds: above the floor, gaps shorter than GAP_S.

    FULL is the samples' full scale (1.0 for the files, 32768 for the capture)."""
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


def read_capture(path):
    """The capture's samples as 16-bit integers (a sample still being written is left out)."""
    with open(path, "rb") as f:
        data = f.read()
    raw = array.array("h")
    raw.frombytes(data[: len(data) - len(data) % 2])
    if sys.byteorder != "little":
        raw.byteswap()
    return raw


def watch(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    capture_path, rate, heard_path = argv[2], int(argv[3]), argv[4]
    floor = 10 ** (FLOOR_DB / 20) * 32768
    gap = int(GAP_S * rate)
    pending = array.array("h")
    seen = 0  # samples looked at
    loud_until = None  # the end of the last loud block of a sound not yet ended
    with open(capture_path, "rb") as capture, open(heard_path, "a") as heard:
        rest = b""
        while True:
            data = rest + capture.read()
            if len(data) < 2 * BLOCK:
                rest = data
                time.sleep(0.02)
                continue
            whole = len(data) - len(data) % (2 * BLOCK)
            rest = data[whole:]
            pending = array.array("h")
            pending.frombytes(data[:whole])
            if sys.byteorder != "little":
                pending.byteswap()
            for block in range(0, len(pending), BLOCK):
                part = pending[block : block + BLOCK]
                seen += len(part)
                if max(part) >= floor or -min(part) >= floor:
                    loud_until = seen
                elif loud_until is not None and seen - loud_until > gap:
                    heard.write(f"{loud_until / rate:.3f}\n")
                    heard.flush()
                    loud_until = None


def main(argv):
    if len(argv) > 1 and argv[1] == "--watch":
        return watch(argv)
    if len(argv) < 5:
        sys.exit(__doc__)
    capture_path, rate, expected = argv[1], int(argv[2]), argv[3].split(",")
    files = {}
    for arg in argv[4:]:
        name, path = arg.split("=", 1)
        file_rate, samples = read_wav(path)
        found = stretches(samples, file_rate)
        if not found:
            sys.exit(f"{path}: silent")
        files[name] = describe(samples, file_rate, found[0][0], found[-1][1])
    capture = read_capture(capture_path)

    heard = []
    for first, last in stretches(capture, rate, 32768):
        sound = describe(capture, rate, first, last, 32768)
        name = min(files, key=lambda n: abs(math.log(max(sound["pitch"], 1) / files[n]["pitch"])))
        want = files[name]
        whole = (
            abs(sound["peak"] - want["peak"]) <= PEAK_TOLERANCE_DB
            and abs(sound["length"] - want["length"]) <= LENGTH_TOLERANCE_S
        )
        heard.append((name, whole))
        print(
            f"{sound['at']:7.2f} s  {name:5}  peak {sound['peak']:6.1f} dBFS (file {want['peak']:6.1f})"
            f"  length {sound['length']:.3f} s (file {want['length']:.3f})  {'whole' if whole else 'CUT'}"
        )
    names = [name for name, _ in heard]
    ok = names == expected and all(whole for _, whole in heard)
    for name in files:
        print(f"{name}: heard {names.count(name)} of {expected.count(name)}, whole "
              f"{sum(1 for n, w in heard if n == name and w)}")
    if names != expected:
        print(f"expected {','.join(expected)}, heard {','.join(names) or 'nothing'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
