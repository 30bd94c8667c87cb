"""The built program in a temporary world of its own: a copy of the program with resources/
beside it (the recogniser stand-in as whisper-cli, the fixture model), fresh home, data,
config, cache and runtime folders, started in its own session with an empty environment but
for the desktop, so that nothing of the user's reaches it and nothing in it knows that it
is being tested."""
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import time
import types

from .checks import Abort, poll, wait_until
from .log import Log, file_lines
from .paths import paths
from .processes import poll_exit, run, spawn, stop_group
from .tray import now_ms

MAIN_WINDOW_MIN_WIDTH = 400
TOGGLE_LINE = "[Recording] toggle via shortcut"
STARTED_LINE = "[Recording] started"
RECORDING_ID = r"\[recording\] started ([0-9a-fA-F-]{36})"
OUTCOME_LINE = "[Recording] paste outcome: "
# The lines that end a dictation, the last the program logs for it: its text transcribed
# (pasted or copied and saved before), no speech heard, or a failure.
END_LINES = {"[Recording] transcribed: ": "transcribed",
             "[Recording] no speech detected": "no speech",
             "[Recording] recording/transcription failed: ": "failed"}

_defaults = None


def program_defaults():
    """{"settings": {...}, "keybinds": {...}}: the program's own defaults, printed by
    tests/settings/settings_defaults (the one source of them)."""
    global _defaults
    if _defaults is None:
        r = run([paths.settings_defaults], 30)
        if r.returncode != 0:
            raise Abort(f"{paths.settings_defaults} gave no defaults (exit {r.returncode}): {r.stderr}")
        _defaults = json.loads(r.stdout)
    return _defaults


def _record(defaults, overrides, kind):
    """The JSON text of DEFAULTS with OVERRIDES over them; a key DEFAULTS lacks is refused."""
    unknown = sorted(set(overrides) - set(defaults))
    if unknown:
        raise ValueError(f"no {kind} named {', '.join(unknown)}")
    return json.dumps({**defaults, **overrides}) + "\n"


class Quilm:
    def __init__(self, desk, settings=None, keybinds=None):
        self.desk = desk
        work = desk.work
        self.world = work
        self.app_dir = work / "app"
        self.bin_dir = self.app_dir / "resources" / "whisper" / "bin" / "linux-x64"
        self.models_dir = self.app_dir / "resources" / "whisper" / "models"
        self.model_file = self.models_dir / "ggml-tiny.en-q5_0.bin"
        self.home = work / "home"
        self.data_root = work / "data"
        self.data_dir = self.data_root / "com.norvalstead.quilm"
        self.config_dir = work / "config"
        self.cache_dir = work / "cache"
        self.runtime_dir = work / "runtime"
        self.log_file = self.data_dir / "logs" / "quilm.log"
        self.db_file = self.data_dir / "quilm.db"
        self.settings_file = self.data_dir / "settings.json"
        self.keybinds_file = self.data_dir / "keybinds.json"
        self.recorder_dir = self.data_dir / "mic-recorder"
        self.calls_file = self.bin_dir / "fake-whisper-calls.log"
        self.plan_file = self.bin_dir / "fake-whisper.json"
        self.out_file = work / "quilm.out"
        self.second_out = work / "second.out"
        self.log = Log(self.log_file)
        self.popen = None
        self.main_window = None
        for folder in (self.bin_dir, self.models_dir, self.home, self.data_dir, self.config_dir,
                       self.cache_dir, self.runtime_dir):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.chmod(0o700)
        shutil.copy2(paths.quilm, self.app_dir / "quilm")
        shutil.copy2(paths.recogniser, self.bin_dir / "whisper-cli")
        shutil.copyfile(paths.fixtures / "for-tests-ggml-tiny.en.bin", self.model_file)
        if settings is not None:
            self.write_settings(**settings)
        if keybinds is not None:
            self.write_keybinds(**keybinds)

    # --- the world's files -----------------------------------------------------------
    @staticmethod
    def default_settings():
        return dict(program_defaults()["settings"])

    @staticmethod
    def default_keybinds():
        return dict(program_defaults()["keybinds"])

    def write_settings(self, **overrides):
        """settings.json before the program starts: the program's defaults (it loads a file
        that lacks a field as all defaults, so the whole record is written) with OVERRIDES
        over them. An unknown key is refused; a damaged file is write_settings_text's."""
        self.write_settings_text(_record(self.default_settings(), overrides, "setting"))

    def write_settings_text(self, text):
        self.settings_file.write_text(text)

    def write_keybinds(self, **overrides):
        self.write_keybinds_text(_record(self.default_keybinds(), overrides, "key binding"))

    def write_keybinds_text(self, text):
        self.keybinds_file.write_text(text)

    @staticmethod
    def _read_json(path):
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def settings(self):
        """settings.json as the program left it (None when absent or not JSON)."""
        return self._read_json(self.settings_file)

    def setting(self, key):
        return (self.settings() or {}).get(key)

    def keybinds(self):
        return self._read_json(self.keybinds_file)

    def write_plan(self, plan):
        """What the recogniser stand-in prints for each chunk (tests/whisper/fake_whisper_cli)."""
        self.plan_file.write_text(json.dumps(plan) + "\n")

    def calls(self):
        return file_lines(self.calls_file)

    # --- the environment and the start -----------------------------------------------
    def environment(self, env=None, sound=True, bus=None):
        """The program's whole environment: the desktop, the world's own folders and, of the
        caller's, only PATH; the sound server's client variables (SOUND), the desktop's
        session bus (BUS: None joins it when the desktop has one), NO_AT_BRIDGE=1 unless the
        screen is read. ENV's values go over these; a value None removes the variable."""
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
             "DISPLAY": self.desk.display, "HOME": str(self.home),
             "XDG_DATA_HOME": str(self.data_root), "XDG_CONFIG_HOME": str(self.config_dir),
             "XDG_CACHE_HOME": str(self.cache_dir), "XDG_RUNTIME_DIR": str(self.runtime_dir)}
        if bus is None:
            bus = self.desk.bus is not None
        if bus and self.desk.bus:
            e["DBUS_SESSION_BUS_ADDRESS"] = self.desk.bus
        if not self.desk.screen_reader:
            e["NO_AT_BRIDGE"] = "1"
        if sound and self.desk.pulse is not None:
            e.update(self.desk.pulse.env)
        for key, value in (env or {}).items():
            if value is None:
                e.pop(key, None)
            else:
                e[key] = str(value)
        return e

    def _launch(self, argv, env, out_file, append=True):
        if not append:
            pathlib.Path(out_file).write_bytes(b"")
        return spawn(argv, log=out_file, env=env, start_new_session=True)

    def start(self, env=None, wait_main_window=True, sound=True, bus=None, nofile=None,
              user=None, wait_started=True):
        """Starts the program (its own session and process group, see environment()) and
        waits for its "[startup] Quilm" line (60 s) and, with WAIT_MAIN_WINDOW, its visible
        main window (30 s), which it brings to the front; WAIT_STARTED=False waits for
        neither. NOFILE: a soft limit of open files; USER: (uid, gid) to run as (setpriv).
        Returns the cursor of the log at the start."""
        if self.alive():
            raise Abort("the program was started while it still ran")
        argv = [str(self.app_dir / "quilm")]
        if nofile is not None:
            argv = ["prlimit", f"--nofile={int(nofile)}:", "--"] + argv
        if user is not None:
            uid, gid = user
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"] + argv
        cursor = self.log.cursor()
        self.main_window = None
        self.popen = self._launch(argv, self.environment(env, sound, bus), self.out_file)
        if not wait_started:
            return cursor
        self.wait_started(cursor)
        if wait_main_window:
            self.wait_main_window()
            self.bring_to_front()
        return cursor

    def start_as(self, uid, gid, **kw):
        """start() as another user (setpriv); the world's folders are theirs first (give_to)."""
        return self.start(user=(uid, gid), **kw)

    def give_to(self, uid):
        """Hands the world's program and folders to UID, for start_as."""
        for folder in (self.app_dir, self.home, self.data_root, self.config_dir, self.cache_dir,
                       self.runtime_dir):
            for root, dirs, files in os.walk(folder):
                os.chown(root, uid, -1)
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), uid, -1)

    def wait_started(self, cursor, seconds=60):
        """The "[startup] Quilm" line after CURSOR; Abort when the program ended first."""
        def started():
            if cursor.has("[startup] Quilm"):
                return True
            if not self.alive():
                raise Abort(f"the program ended (exit {self.popen.returncode}) before its "
                            f"\"[startup] Quilm\" line in {self.log_file}")
            return False

        wait_until(f"no \"[startup] Quilm\" line in {self.log_file}", seconds, started)

    @property
    def pid(self):
        return None if self.popen is None else self.popen.pid

    def alive(self):
        return self.popen is not None and self.popen.poll() is None

    def find_main_window(self):
        """The visible main window ("Quilm", at least 400 wide: the tray icon's window
        bears the same name but is small), or None."""
        if self.pid is None:
            return None
        for window in self.desk.x.search(name="^Quilm$", pid=self.pid):
            geometry = self.desk.x.geometry(window)
            if geometry and geometry[2] >= MAIN_WINDOW_MIN_WIDTH:
                return window
        return None

    def button_window_shown(self):
        """The record button's window (100 x 100) is mapped."""
        for window in self.desk.x.search(pid=self.pid) if self.pid else []:
            geometry = self.desk.x.geometry(window)
            if geometry and geometry[2:] == (100, 100):
                return True
        return False

    def wait_main_window(self, seconds=30):
        self.main_window = wait_until("the main window never appeared", seconds,
                                      self.find_main_window, 0.1)
        return self.main_window

    def bring_to_front(self):
        """The main window (found again when it was closed meanwhile) in front."""
        window = self.find_main_window() or self.wait_main_window()
        self.main_window = window
        self.desk.x.activate(window, "the main window")
        return window

    def stop(self):
        """Ends the program's process group (TERM, KILL after 5 s): its web processes join
        it. Returns its exit status (None when it did not run)."""
        if self.popen is None:
            return None
        status = stop_group(self.popen, 5.0)
        self.popen = None
        self.main_window = None
        return status

    def restart(self, **kw):
        self.stop()
        return self.start(**kw)

    def poll_exit(self, seconds):
        """Its exit status once it ended within SECONDS; None while it still runs then (or
        when it did not run)."""
        if self.popen is None:
            return None
        status = poll_exit(self.popen, seconds)
        if status is not None:
            self.popen = None
        return status

    def launch_second(self, env=None, sound=False):
        """The program started again in the same world (NO_AT_BRIDGE=1), not waited for: its
        Popen, its output going to second_out."""
        e = self.environment(env, sound, bus=False)
        e["NO_AT_BRIDGE"] = "1"
        return self._launch([str(self.app_dir / "quilm")], e, self.second_out, append=False)

    def second_start(self, env=None, sound=False, seconds=20):
        """The program started again in the same world (NO_AT_BRIDGE=1): (its exit status, or
        "still running" after SECONDS, then ended; what it printed, without its last line
        break)."""
        popen = self.launch_second(env, sound)
        status = poll_exit(popen, seconds)
        if status is None:
            try:
                os.killpg(popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            popen.wait()
            status = "still running"
        return status, self.second_out.read_text(errors="replace").rstrip()

    # --- keys ------------------------------------------------------------------------
    def press(self, keys):
        """xdotool key KEYS on the desktop; Abort when xdotool fails or hangs (10 s)."""
        if not self.desk.x.key(keys):
            raise Abort(f"xdotool could not press {keys} within 10 s")

    def grab_mark(self):
        """A mark of the key grabs granted so far, for shortcut_ready/toggle's SINCE."""
        return self.desk.grabs.mark()

    def shortcut_ready(self, seconds=60, keys="alt+m", since=None, taken=1):
        """Waits until the program holds the recording shortcut KEYS. The record-button
        window registers it a while after the main window shows (later on a busy machine);
        a press before that reaches the window in front instead and toggles nothing. The
        sign is the X server's own: the passive key grab the shell takes for it, read
        through the RECORD extension (programs/grab_watch.cpp, desk.grabs), so nothing is
        pressed to find out and the program is not touched.

        After a change on the Keyboard page the combination is taken twice: first by the
        page's own window, which tries it out, then by the record-button window, which
        registers the stored binding again and from then on gets the presses. A test that
        changed the shortcut takes a mark before (m = q.grab_mark()) and passes SINCE=m,
        TAKEN=2, so the wait ends only once the record-button window holds it. Abort naming
        the shortcut when it is not ready within SECONDS."""
        what = f"the program never took {keys} (its key grab)"
        if since is not None:
            what = f"{keys} was not taken {taken} time(s) since the mark (key grabs)"
        self.desk.grabs.wait_held(keys, seconds, what, since=since, taken=taken)

    def toggle(self, keys="alt+m", seconds=60, since=None, taken=1):
        """The one way a test toggles a dictation with the recording shortcut: waits until
        the program holds KEYS (shortcut_ready, with SINCE and TAKEN after a change of the
        shortcut), presses them exactly once and waits for the program's
        "[Recording] toggle via shortcut" line that answers the press. Returns that line
        ("..., state=idle" for a start, "state=recording" for a stop). No press is ever
        repeated, so a slow answer can never become a second toggle, and a press is made
        only once the X server routes it to the program; every wait has a deadline
        (SECONDS) and names what it waited for."""
        self.shortcut_ready(seconds=seconds, keys=keys, since=since, taken=taken)
        cursor = self.log.cursor()
        self.press(keys)
        return cursor.wait_line(TOGGLE_LINE, seconds)

    def dictate(self, speech=None, keys="alt+m", *, start=None, stop=None, until="end",
                target=None, clipboard=False, during=None, after_stop=None, seconds=60,
                since=None, taken=1):
        """One whole dictation, the one way a test dictates; returns what became of it (a
        Dictation). Its steps, each wait under a deadline (SECONDS) that names what it
        waited for (Timeout):
          1. the start: KEYS pressed once the program holds them (toggle(); SINCE and TAKEN
             after a change of the shortcut), answered from the idle state (Abort
             otherwise); or START() instead, for a start another way (a click on the
             record button);
          2. the "[Recording] started" line, and the recording's id (d.id) from the
             recorder's "[recording] started ID" line;
          3. SPEECH played into the microphone: a wav file; a number: that many seconds of
             the microphone's quiet; None: nothing;
          4. DURING(d) when given (a look at the recording); then the stop: KEYS pressed
             again and answered, STOP() instead when given (a click), no stop for
             STOP=False (a quit that stops it);
          5. AFTER_STOP(d) when given (a held recogniser let go);
          6. the outcome, as UNTIL says: "end" the line that ends the dictation
             (d.end: "transcribed", "no speech" or "failed"), "outcome" its paste outcome
             or its end, None no wait. d.outcome is the paste outcome after "paste outcome:
             " ("pasted", "copied-only reason=..."), None when there was none.
        TARGET (a Target, not brought to the front here): d.before is its entry's text
        before the start and d.text its text once it changed (None when it did not), waited
        for before the end, so that d.text_ms is when it arrived, and after the end while
        the outcome says pasted. CLIPBOARD: d.clipboard_before before the start and
        d.clipboard after the outcome (xclip). Times (now_ms()): d.start_ms before the
        start, d.stop_ms before the stop, d.span_ms from the start to after the stop. The
        log cursor from before the start is d.cursor; a test may keep more on d."""
        d = types.SimpleNamespace(keys=keys, id=None, answer=None, outcome=None, end=None,
                                  before=None, text=None, text_ms=None, clipboard_before=None,
                                  clipboard=None)
        if target is not None:
            d.before = target.text()
        if clipboard:
            d.clipboard_before = self.desk.clipboard()
        if start is None:
            self.shortcut_ready(seconds=seconds, keys=keys, since=since, taken=taken)
        d.cursor = self.log.cursor()
        d.start_ms = now_ms()
        if start is None:
            d.answer = self.toggle(keys, seconds, since=since, taken=taken)
            if "state=idle" not in d.answer:
                raise Abort(f"{keys} found no idle dictation to start: {d.answer}")
        else:
            start()
        d.cursor.wait_line(STARTED_LINE, seconds)
        found = poll(15, lambda: d.cursor.search(RECORDING_ID))
        d.id = found.group(1) if found else None
        if isinstance(speech, (int, float)):
            time.sleep(speech)
        elif speech is not None:
            self.desk.pulse.play(speech)
        if during is not None:
            during(d)
        d.stop_ms = now_ms()
        if stop is None:
            self.toggle(keys, seconds)
        elif stop:
            stop()
        d.span_ms = now_ms() - d.start_ms
        if after_stop is not None:
            after_stop(d)
        if until is not None:
            self._outcome(d, until, target, seconds)
        if clipboard:
            d.clipboard = self.desk.clipboard()
        return d

    def _outcome(self, d, until, target, seconds):
        """Step 6 of dictate()."""
        if until not in ("end", "outcome"):
            raise ValueError(f"dictate(until={until!r}): \"end\", \"outcome\" or None")

        def done():
            line = d.cursor.find(OUTCOME_LINE)
            d.outcome = line.split(OUTCOME_LINE, 1)[1].strip() if line else None
            d.end = next((name for text, name in END_LINES.items() if d.cursor.has(text)), None)
            return d.end is not None or (until == "outcome" and d.outcome is not None)

        def text_arrived():
            text = target.text_differs(d.before)
            if text is not None:
                d.text, d.text_ms = text, now_ms()
            return text is not None

        if target is not None:
            poll(seconds, lambda: text_arrived() or done())
        what = ("the dictation's end (a transcribed, no speech or failed line)" if until == "end"
                else "the dictation's paste outcome or its end")
        wait_until(f"{what} in {self.log_file}", seconds, done)
        if target is not None and d.text is None and d.outcome == "pasted":
            poll(seconds, text_arrived)

    # --- what the program keeps ------------------------------------------------------
    def db(self, write=False):
        if write:
            return sqlite3.connect(self.db_file)
        return sqlite3.connect(f"file:{self.db_file}?mode=ro", uri=True)

    def history_count(self):
        with self.db() as db:
            return db.execute("SELECT count(*) FROM transcriptions").fetchone()[0]

    def history_rows(self, where="", params=()):
        """The rows of transcriptions (dicts), oldest first; WHERE an SQL condition."""
        db = self.db()
        try:
            db.row_factory = sqlite3.Row
            sql = "SELECT * FROM transcriptions" + (f" WHERE {where}" if where else "")
            return [dict(r) for r in db.execute(sql + " ORDER BY created_at", params)]
        finally:
            db.close()

    def history_row(self, row_id):
        rows = self.history_rows("id = ?", (row_id,))
        return rows[0] if rows else None

    def page_stored(self, key):
        """The value the web views' local storage on disk holds for KEY (WebKit's
        *.localstorage SQLite files, each value UTF-16 text), or None. WebKit writes a
        page's local storage to its file a moment after the page set it; a restart before
        then starts without it."""
        for file in sorted(self.data_dir.glob("*/localstorage/*.localstorage")):
            try:
                db = sqlite3.connect(f"file:{file}?mode=ro", uri=True)
                try:
                    row = db.execute("SELECT value FROM ItemTable WHERE key = ?", (key,)).fetchone()
                finally:
                    db.close()
            except sqlite3.Error:
                continue
            if row is not None:
                return bytes(row[0]).decode("utf-16-le", "replace")
        return None

    def tails(self, lines=30):
        """The last lines of the log file and of the program's output (a diagnostic)."""
        out = "\n".join(file_lines(self.out_file)[-lines:])
        return (f"--- last lines of the log file\n{self.log.tail(lines)}\n"
                f"--- last lines of the program's output\n{out}")
