"""The programs and folders of the build that the desktop tests use.

CMake writes them to ${PROJECT_BINARY_DIR}/tests/desktop-paths.json (tests/CMakeLists.txt);
ctest names that file in QUILM_DESKTOP_PATHS. A test run by hand without it reads the one of
build/release. Each entry is a pathlib.Path: paths.quilm, paths.fixtures, paths.paste_target...
A program is named once: the CMake function that builds it enters it under its target's name
(quilm_desktop_program in programs/CMakeLists.txt for the driver's own, quilm_desktop_target
for the others), and a test reads it as paths.NAME.
"""
import json
import os
import pathlib
import shutil
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[3]
DEFAULT_FILE = SOURCE / "build" / "release" / "tests" / "desktop-paths.json"
PROGRAMS = pathlib.Path(__file__).resolve().parent / "programs"


def driver_programs():
    """The names of the driver's own helper programs: one for each programs/NAME.cpp, which
    programs/CMakeLists.txt builds and enters in the paths file under NAME."""
    return sorted(p.stem for p in PROGRAMS.glob("*.cpp"))


def test_name():
    """The running test script's file name, put before every message that it cannot run."""
    return os.path.basename(sys.argv[0]) or "desktop test"


def cannot_run(message):
    """Exits 2: the test cannot run here (a program not built, a tool not installed)."""
    print(f"{test_name()}: {message}", file=sys.stderr, flush=True)
    sys.exit(2)


class Paths:
    def __init__(self):
        self._values = None
        self._file = None

    @property
    def file(self):
        return pathlib.Path(os.environ.get("QUILM_DESKTOP_PATHS") or DEFAULT_FILE)

    def _load(self):
        if self._values is None:
            file = self.file
            try:
                with open(file, encoding="utf-8") as f:
                    raw = json.load(f)
            except OSError as e:
                cannot_run(f"no paths file {file} ({e.strerror}); configure the build "
                           "(scripts/build) or set QUILM_DESKTOP_PATHS")
            except ValueError as e:
                cannot_run(f"the paths file {file} does not parse: {e}")
            self._values = {k: pathlib.Path(v) for k, v in raw.items()}
        return self._values

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        values = self._load()
        if name not in values:
            raise AttributeError(f"{self.file} names no {name!r}")
        return values[name]

    def require(self, *names):
        """Exits 2 naming the first program not built (or folder missing) of those named."""
        values = self._load()
        for name in names:
            if name not in values:
                cannot_run(f"{self.file} names no {name!r}")
            path = values[name]
            if path.is_dir():
                continue
            if not path.is_file():
                cannot_run(f"not built: {path}")

    def require_files(self, folder, *files):
        """Exits 2 naming the first of FILES missing in the folder named FOLDER."""
        base = getattr(self, folder)
        for file in files:
            if not (base / file).is_file():
                cannot_run(f"missing {base / file}")


paths = Paths()


def require_tools(*tools):
    """Exits 2 naming the first installed command (or absolute program) of TOOLS missing."""
    for tool in tools:
        if os.path.isabs(tool):
            if not os.access(tool, os.X_OK):
                cannot_run(f"{tool} is not installed")
        elif shutil.which(tool) is None:
            cannot_run(f"{tool} is not installed")


def require_screen_reader():
    """The accessibility bus and Python's bindings to it (exit 2 naming what is missing)."""
    require_tools("/usr/libexec/at-spi-bus-launcher", "dbus-daemon")
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi  # noqa: F401
    except (ImportError, ValueError):
        cannot_run("python3-gi with gir1.2-atspi-2.0 is not installed")
