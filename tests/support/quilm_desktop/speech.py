"""Speech to play into the virtual microphone: the first seconds of the fixtures' recording."""
import pathlib

from .checks import Abort
from .paths import paths
from .processes import run


def cut_speech(folder, seconds, name="speech.wav"):
    """The first SECONDS of tests/fixtures/jfk.wav as FOLDER/NAME (sox); Abort when sox
    could not cut it."""
    out = pathlib.Path(folder) / name
    r = run(["sox", paths.fixtures / "jfk.wav", out, "trim", "0", str(seconds)], 60)
    if r.returncode != 0:
        raise Abort(f"sox could not cut the speech fixture: {(r.stderr or '').strip()}")
    return out
