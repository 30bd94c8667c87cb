"""An isolated PulseAudio server for tests, with a virtual microphone: a null sink
("quilm_mic") whose monitor is the default source, so whatever is played into the sink is what
a capture of the default source hears. The server lives in a folder of its own (runtime,
state, socket, cookie, client config), never touches the user's own server or home, and ends
when its owner process ends even if nobody stops it (a watchdog of its own).

As a command, for a program in another language (tests/audio/pulse_capture_test.cpp,
tests/shell_desktop/shell_desktop_test.cpp), each operation a process of its own that finds
the server again by its folder:

    /usr/bin/python3 tests/support/quilm_desktop/pulse.py OP DIR ...

    start DIR [RATE] [CHANNELS] [FORMAT] [OWNER_PID]
        Starts a server in DIR (an existing empty folder, or created), the sink in the given
        spec (defaults 16000 1 s16le; FORMAT as PulseAudio names it: s16le, float32le, s32le,
        u8, s24le, ...). Prints the client environment, one NAME=VALUE a line; exit 1 (the
        reason on standard error) when it did not start. The server outlives this command
        and ends with OWNER_PID (default: the parent of this command) unless stopped first.
    env DIR               prints the client environment again
    play DIR FILE.wav     plays the file into the virtual microphone and waits (at most its
                          length and 30 s more); paplay's exit status, 124 when it did not
                          finish in time
    kill DIR              ends the server abruptly (a server that dies)
    pause DIR             stops the server (SIGSTOP): alive, but it answers nothing
    resume DIR            lets a paused server go on (SIGCONT)
    stop DIR              ends the server and removes DIR
    client DIR CMD...     runs a PulseAudio client tool (pactl ...) against that server only,
                          with its exit status
Exit 2 for a command line it does not know.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import wave

if __package__ in (None, ""):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    __package__ = "quilm_desktop"

from quilm_desktop.checks import Abort, poll  # noqa: E402
from quilm_desktop.processes import alive, run, spawn, stop  # noqa: E402

# Ends the server once the owner or the server is gone; started in a session of its own so
# that nothing aimed at the test's process group ends it first.
_WATCHDOG = """
import os, signal, sys, time
sys.path.insert(0, sys.argv[3])
from quilm_desktop.processes import alive
owner, server = int(sys.argv[1]), int(sys.argv[2])
signal.signal(signal.SIGHUP, signal.SIG_IGN)
while alive(owner) and alive(server):
    time.sleep(0.5)
try:
    os.kill(server, signal.SIGTERM)
except OSError:
    pass
"""


def wav_seconds(path):
    """The length of a WAV file in seconds (soxi for what the wave module cannot read)."""
    try:
        with wave.open(str(path), "rb") as f:
            return f.getnframes() / float(f.getframerate())
    except (wave.Error, EOFError, OSError):
        out = run(["soxi", "-D", str(path)], 30).stdout or "0"
        try:
            return float(out.strip())
        except ValueError:
            return 0.0


class _Started:
    """A process that another run of this module started, known by its pid (from the
    server's folder): the parts of Popen that starting and stopping use."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if self.returncode is None and not alive(self.pid):
            self.returncode = 0  # its status went to its own parent
        return self.returncode

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(f"pid {self.pid}", timeout)
            time.sleep(0.05)
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)


def _started(path):
    """The process whose pid the file at PATH holds, or None."""
    try:
        text = path.read_text().strip()
    except OSError:
        return None
    return _Started(int(text)) if text.isdigit() else None


class PulseServer:
    def __init__(self, folder, rate=16000, channels=1, fmt="s16le", owner=None, detached=False):
        """DETACHED: the server outlives the process that starts it (the command): it gets
        no parent-death signal, and only its owner's end or a stop ends it."""
        self.dir = pathlib.Path(folder)
        self.rate, self.channels, self.format = rate, channels, fmt
        self.owner = owner if owner is not None else os.getpid()
        self.detached = detached
        self.server = None
        self.watchdog = None
        self.keeper = None
        self._helpers = []

    @classmethod
    def attach(cls, folder):
        """The server that a start (in this process or another one) left in FOLDER."""
        self = cls(pathlib.Path(folder).resolve())
        self.server = _started(self.dir / "server.pid")
        self.watchdog = _started(self.dir / "watchdog.pid")
        self.keeper = _started(self.dir / "keeper.pid")
        if self.keeper is not None:
            self._helpers.append(self.keeper)
        return self

    @property
    def env(self):
        """The client environment: PULSE_SERVER, PULSE_COOKIE, PULSE_CLIENTCONFIG."""
        return {"PULSE_SERVER": f"unix:{self.dir}/native", "PULSE_COOKIE": f"{self.dir}/cookie",
                "PULSE_CLIENTCONFIG": f"{self.dir}/client.conf"}

    def describe(self):
        return " ".join(f"{k}={v}" for k, v in self.env.items())

    def client_env(self):
        """An environment for a PulseAudio client tool against this server only."""
        env = dict(os.environ)
        env.update(self.env, HOME=str(self.dir), XDG_CONFIG_HOME=f"{self.dir}/config",
                   XDG_RUNTIME_DIR=str(self.dir))
        return env

    def client(self, argv, seconds=30, **kw):
        """Runs a client tool (pactl ...) against this server; a CompletedProcess."""
        return run(argv, seconds, env=self.client_env(), **kw)

    def client_spawn(self, argv, **popen_kw):
        """Starts a client tool against this server (stopped with the server)."""
        if self.detached:
            popen_kw.setdefault("deathsig", None)
        popen = spawn(argv, env=self.client_env(), **popen_kw)
        self._helpers.append(popen)
        return popen

    def start(self):
        d = self.dir
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d = d.resolve()
        d.chmod(0o700)
        (d / ".quilm-pulse").touch()
        for sub in ("runtime", "state", "config"):
            (d / sub).mkdir(exist_ok=True)
        (d / "client.conf").write_text("autospawn = no\n")
        (d / "server.pa").write_text(
            f"load-module module-native-protocol-unix socket={d}/native auth-anonymous=1\n"
            f"load-module module-null-sink sink_name=quilm_mic rate={self.rate} "
            f"channels={self.channels} format={self.format}\n"
            "set-default-sink quilm_mic\n"
            "set-default-source quilm_mic.monitor\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(d),
               "XDG_CONFIG_HOME": f"{d}/config", "XDG_RUNTIME_DIR": str(d),
               "PULSE_RUNTIME_PATH": f"{d}/runtime", "PULSE_STATE_PATH": f"{d}/state",
               "PULSE_COOKIE": f"{d}/cookie", "PULSE_CLIENTCONFIG": f"{d}/client.conf"}
        self.server = spawn(["pulseaudio", "-n", "-F", d / "server.pa", "--daemonize=no",
                             "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                             "--realtime=no", "--high-priority=no",
                             f"--log-target=file:{d}/server.log"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            deathsig=None if self.detached else signal.SIGTERM)
        (d / "server.pid").write_text(f"{self.server.pid}\n")
        package_root = pathlib.Path(__file__).resolve().parent.parent
        self.watchdog = spawn([sys.executable, "-c", _WATCHDOG, str(self.owner),
                               str(self.server.pid), str(package_root)],
                              deathsig=None, start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        (d / "watchdog.pid").write_text(f"{self.watchdog.pid}\n")

        def answers():
            if self.server.poll() is not None:
                return "ended"
            if (d / "native").is_socket() and self.client(["pactl", "info"], 10).returncode == 0:
                return "up"
            return None

        if poll(10, answers, 0.1) != "up":
            log = ""
            try:
                log = (d / "server.log").read_text(errors="replace")
            except OSError:
                pass
            self.stop()
            raise Abort(f"the PulseAudio server did not start within 10 s; its log:\n{log}")

        # A null sink that no client asks for a short latency renders in blocks of two
        # seconds, and its monitor hands a new record stream nothing until the current block
        # ends: a recording could hear nothing for up to two seconds, where a real microphone
        # delivers at once. A reader of the monitor asking for 10 ms keeps the sink rendering
        # in short blocks for the server's whole life; the server counts as started once that
        # reader has had its first bytes. The reader ends with the server.
        ready = d / "keeper.ready"
        self.keeper = self.client_spawn(
            ["sh", "-c", 'parec --latency-msec=10 --device=quilm_mic.monitor 2>/dev/null | '
             '{ head -c 1 >"$1" && exec cat; } >/dev/null', "keeper", ready],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        (d / "keeper.pid").write_text(f"{self.keeper.pid}\n")
        if not poll(10, lambda: ready.exists() and ready.stat().st_size > 0, 0.1):
            self.stop()
            raise Abort("the monitor of the virtual microphone gave nothing within 10 s")
        return self

    def alive(self):
        return self.server is not None and self.server.poll() is None

    def play(self, wav, wait=True):
        """Plays WAV into the virtual microphone. With WAIT, waits for its end (at most its
        length and 30 s more) and raises Abort when paplay failed or did not finish; without,
        returns the running paplay (a Popen; stopped with the server)."""
        if not wait:
            return self.client_spawn(self._play_argv(wav), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        r, limit = self.play_run(wav)
        if r.returncode is None:
            raise Abort(f"paplay did not finish playing {wav} within {limit} s")
        if r.returncode != 0:
            raise Abort(f"paplay could not play {wav} (exit {r.returncode}): {r.stderr.strip()}")

    @staticmethod
    def _play_argv(wav):
        return ["paplay", "--device=quilm_mic", str(wav)]

    def play_run(self, wav, **kw):
        """Plays WAV and waits at most its length and 30 s more: (the CompletedProcess, its
        returncode None when paplay did not finish, and that limit in seconds)."""
        limit = int(wav_seconds(wav)) + 30
        return self.client(self._play_argv(wav), limit, **kw), limit

    def add_speakers(self, rate=None, channels=1, fmt="s16le"):
        """A second null sink "speakers", made the default output: what the program plays
        goes there, and its monitor (speakers.monitor) can be recorded."""
        r = self.client(["pactl", "load-module", "module-null-sink", "sink_name=speakers",
                         f"rate={rate or self.rate}", f"channels={channels}", f"format={fmt}"])
        if r.returncode != 0 or self.client(["pactl", "set-default-sink", "speakers"]).returncode != 0:
            raise Abort("the speakers could not be added to the PulseAudio server: "
                        f"{(r.stderr or '').strip()}")

    def record_speakers(self, path, rate=None):
        """Records the speakers' monitor (add_speakers first) as raw signed 16-bit mono at
        RATE into PATH; returns the running parecord (a Popen)."""
        with open(path, "wb") as out:
            return self.client_spawn(
                ["parecord", "--device=speakers.monitor", "--raw", "--format=s16le",
                 f"--rate={rate or self.rate}", "--channels=1", "--latency-msec=2"],
                stdout=out, stderr=subprocess.DEVNULL)

    def _signal(self, sig):
        """Sends SIG to the server; True when it was there to get it."""
        if self.server is not None and self.server.poll() is None:
            try:
                self.server.send_signal(sig)
                return True
            except ProcessLookupError:
                pass
        return False

    def kill(self):
        """Ends the server abruptly (a server that dies); waits 5 s for it to be gone. False
        when it is still there then."""
        self._signal(signal.SIGKILL)
        if self.server is not None:
            try:
                self.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                return False
        return True

    def pause(self):
        """SIGSTOP: the server is alive but answers nothing. False when there is no server."""
        return self._signal(signal.SIGSTOP)

    def resume(self):
        return self._signal(signal.SIGCONT)

    def stop(self):
        """Ends the server, its watchdog and its clients; removes the folder."""
        if not (self.dir / ".quilm-pulse").exists():
            return
        self.resume()
        if self.watchdog is not None:
            stop(self.watchdog, 1.0)
        if self.server is not None and self.server.poll() is None:
            # The server takes over a second to shut down cleanly; its state is thrown away
            # anyway, so it gets a short grace period.
            stop(self.server, 0.3)
        for helper in self._helpers[::-1]:
            if helper.poll() is None:
                try:
                    os.killpg(helper.pid, signal.SIGTERM) if helper is self.keeper else helper.terminate()
                except (ProcessLookupError, PermissionError):
                    pass
            stop(helper, 3.0)
        self._helpers = []
        shutil.rmtree(self.dir, ignore_errors=True)


_USAGE = "usage: pulse.py start|env|play|kill|pause|resume|stop|client DIR ..."


def _command(op, args):
    """One operation of the command (the module's docstring); its exit status."""
    if op not in ("start", "env", "play", "kill", "pause", "resume", "stop", "client") or not args:
        print(_USAGE, file=sys.stderr)
        return 2
    folder = args[0]
    if op == "start":
        spec = args[1:5]
        try:
            rate, channels = int(spec[0]) if spec else 16000, int(spec[1]) if len(spec) > 1 else 1
            owner = int(spec[3]) if len(spec) > 3 else os.getppid()
        except ValueError:
            print(f"pulse.py start: not a number in {' '.join(spec)}", file=sys.stderr)
            return 2
        fmt = spec[2] if len(spec) > 2 else "s16le"
        server = PulseServer(folder, rate, channels, fmt, owner=owner, detached=True)
        try:
            server.start()
        except Abort as e:
            print(f"pulse.py: {e}", file=sys.stderr)
            return 1
        print("\n".join(f"{k}={v}" for k, v in server.env.items()), flush=True)
        return 0
    if op == "env":
        print("\n".join(f"{k}={v}" for k, v in PulseServer(folder).env.items()), flush=True)
        return 0
    server = PulseServer.attach(folder)
    if op == "play":
        if len(args) != 2:
            print(_USAGE, file=sys.stderr)
            return 2
        r, limit = server.play_run(args[1], capture_output=False)
        if r.returncode is None:
            print(f"pulse.py: paplay did not finish playing {args[1]} within {limit} s",
                  file=sys.stderr)
            return 124
        return 128 - r.returncode if r.returncode < 0 else r.returncode
    if op in ("kill", "pause", "resume"):
        return 0 if getattr(server, op)() else 1
    if op == "stop":
        server.stop()
        return 0
    # client: the tool takes this process's place, and so its exit status.
    if len(args) < 2:
        print(_USAGE, file=sys.stderr)
        return 2
    try:
        os.execvpe(args[1], args[1:], server.client_env())
    except OSError as e:
        print(f"pulse.py client: {args[1]}: {e.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(_command(sys.argv[1], sys.argv[2:]) if len(sys.argv) >= 2 else _command("", []))
