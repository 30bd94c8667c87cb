#!/usr/bin/python3
"""The data folder at the very first start: the built program on a private desktop with a
data folder that does not exist yet. Once its windows have loaded their pages and it has
ended, every folder in the data folder is the user's alone (0700) and every file too (0600,
an executable 0700), the web view's own ones among them (its cache, its storage, its HSTS
file), which it makes after the start-up's tightening pass.

    tests/e2e/first_start.py        (the programs from desktop-paths.json, see
                                     tests/support/quilm_desktop)
QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check held.
"""
import pathlib
import shutil
import stat
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import run, wait_until  # noqa: E402
from quilm_desktop.processes import run as command  # noqa: E402


def open_entries(folder):
    """Every entry of FOLDER (the folder itself too) whose mode is not private: a folder
    other than 0700, a file other than 0600 or 0700; "MODE TYPE PATH" each."""
    found = []
    for path in [folder, *sorted(folder.rglob("*"))]:
        st = path.lstat()
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISDIR(st.st_mode) and mode != 0o700:
            found.append(f"{mode:o} d {path}")
        elif stat.S_ISREG(st.st_mode) and mode not in (0o600, 0o700):
            found.append(f"{mode:o} f {path}")
    return "\n".join(found)


def main(desk):
    c = desk.checks
    c.section("desktop")
    c.ok(f"{desk.describe()}")

    c.section("the first start")
    q = desk.quilm()
    shutil.rmtree(q.data_root)

    def data_folder():
        listing = command(["find", q.data_root, "-printf", "%m %y %p\\n"], 30).stdout
        return f"--- the data folder\n{listing}"

    desk.diagnostics += [q.tails, data_folder]
    q.start(wait_main_window=False, sound=False)
    wait_until("the main window did not show", 60, q.find_main_window, 0.1)

    web = q.data_dir / "EBWebView"
    c.holds_within("the web view made its folders and its HSTS file", 60,
             lambda: (web / "cache" / "hsts-storage.sqlite").is_file() and (web / "storage").is_dir()
             and (web / "cache" / "CacheStorage").is_dir())
    q.stop()
    c.eq("every folder 0700 and every file 0600 after the first start", "", open_entries(q.data_dir))


run(main, name="first-start", sound=False)
