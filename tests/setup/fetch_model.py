#!/usr/bin/python3
"""scripts/fetch-model against a stand-in model host (model_host.py) serving the fixture
model: an unreachable host, a missing file and a download cut off halfway each leave no
model and say where one goes; the published digest refuses the fixture; the digest
computed here lets it through, and the model stands quantized to q5_0 under its name with
no temporary file left; a second run does nothing, not even a request; the build's layout
step (LAYOUT_SCRIPT, run by CMAKE) copies the model beside the program.

Usage: fetch_model.py FETCH_MODEL WHISPER_QUANTIZE FIXTURE_MODEL CMAKE LAYOUT_SCRIPT
The cache is a temporary folder, so the machine's own cache and model are never touched.
"""
import hashlib
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, Checks, wait_until  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
MODEL = "ggml-tiny.en-q5_0.bin"
LOCK = ".fetch-model.lock"


def ftype(file):
    """The file type of a whisper.cpp model: the 11th 32-bit field of its header; q5_0 of
    quantization version 2 is 2008, the fixture's own is 1 (16-bit floats)."""
    try:
        with open(file, "rb") as f:
            f.seek(44)
            return struct.unpack("<i", f.read(4))[0]
    except (OSError, struct.error) as e:
        return str(e)


def mode(file):
    try:
        return oct(file.stat().st_mode & 0o777)[2:]
    except OSError as e:
        return str(e)


def stamp(file):
    """What changes when the file is written again or replaced (None when it is missing)."""
    try:
        s = file.stat()
    except OSError:
        return None
    return (s.st_ino, s.st_mtime_ns, s.st_size)


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    fetch_model, quantize, fixture, cmake, layout = (pathlib.Path(a).absolute() for a in argv[1:])
    for file in (fetch_model, quantize, cmake):
        if not os.access(file, os.X_OK):
            print(f"fetch_model.py: not found: {file}", file=sys.stderr)
            return 2
    for file in (fixture, layout):
        if not file.is_file():
            print(f"fetch_model.py: not found: {file}", file=sys.stderr)
            return 2

    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="quilm-fetch-model.") as w:
        work = pathlib.Path(w)
        cache = work / "cache"
        models = cache / "models"
        model = models / MODEL
        (cache / "bin").mkdir(parents=True)
        (cache / "bin/whisper-quantize").symlink_to(quantize)
        requests = work / "requests.log"
        requests.write_text("")
        port_file = work / "port"
        host_process = subprocess.Popen([sys.executable, str(HERE / "model_host.py"), str(fixture),
                                         str(port_file), str(requests)])
        try:
            wait_until("the model host's port", 30,
                       lambda: port_file.exists() and port_file.read_text().strip())
            host = f"http://127.0.0.1:{port_file.read_text().strip()}"
            # A port nobody listens on: taken from the system, then given back.
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                closed_port = s.getsockname()[1]
            run_checks(checks, work, cache, models, model, requests, host, closed_port,
                       fetch_model, fixture, cmake, layout)
        except Abort as e:
            checks.fail(str(e))
            return 1
        finally:
            host_process.terminate()
            host_process.wait()
    return checks.verdict()


def run_checks(checks, work, cache, models, model, requests, host, closed_port,
               fetch_model, fixture, cmake, layout):
    def fetch(url, sha1=""):
        """Runs fetch-model with that address (and digest): (status, output)."""
        env = {k: v for k, v in os.environ.items() if k != "QUILM_MODEL_SHA1"}
        env.update(QUILM_WHISPER_CACHE=str(cache), QUILM_MODEL_URL=url)
        if sha1:
            env["QUILM_MODEL_SHA1"] = sha1
        try:
            done = subprocess.run([str(fetch_model)], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=120)
            return done.returncode, done.stdout
        except subprocess.TimeoutExpired as e:
            return 124, (e.output or b"").decode(errors="replace") + "\n(no end within 120 s)"

    def holds(*names):
        """The models folder holds exactly these names."""
        return sorted(p.name for p in models.iterdir()) == sorted(names)

    fixture_sha1 = hashlib.sha1(fixture.read_bytes()).hexdigest()

    checks.section("refused downloads")
    # name, address, digest, what the message names
    refused = [
        ("host unreachable", f"http://127.0.0.1:{closed_port}/ok/ggml-tiny.en.bin", fixture_sha1,
         "could not download"),
        ("file missing on the host", f"{host}/missing/ggml-tiny.en.bin", fixture_sha1, "could not download"),
        ("download cut off halfway", f"{host}/truncated/ggml-tiny.en.bin", fixture_sha1, "could not download"),
        ("published digest refuses the fixture", f"{host}/ok/ggml-tiny.en.bin", "",
         "not the expected c78c86eb1a8faa21b369bcd33207cc90d64ae9df"),
        ("wrong digest given", f"{host}/ok/ggml-tiny.en.bin", "0" * 40, "not the expected " + "0" * 40),
    ]
    for name, url, sha1, reason in refused:
        status, out = fetch(url, sha1)
        checks.eq(f"{name}: status 1", 1, status)
        checks.check(f"{name}: says why ({reason})", reason in out)
        checks.check(f"{name}: says where a model goes", f"a ready q5_0 model at {model}" in out)
        checks.check(f"{name}: no model stands", not model.exists())
        checks.check(f"{name}: no temporary file left", holds(LOCK))
        if status != 1:
            print(out)

    checks.section("accepted download")
    requests.write_text("")
    status, out = fetch(f"{host}/ok/ggml-tiny.en.bin", fixture_sha1)
    checks.eq("status 0", 0, status)
    if status != 0:
        print(out)
    checks.check("the model stands", model.is_file())
    checks.eq("one request", "/ok/ggml-tiny.en.bin", requests.read_text().rstrip("\n"))
    checks.check("a progress bar was drawn", "100.0%" in out)
    checks.check("the digest was verified", f"SHA-1 verified ({fixture_sha1})" in out)
    checks.eq("the fixture is not quantized", 1, ftype(fixture))
    checks.eq("the model is quantized to q5_0", 2008, ftype(model))
    checks.check("no temporary file left", holds(LOCK, MODEL))
    checks.eq("the model is readable by all", "644", mode(model))

    checks.section("second run")
    before = stamp(model)
    requests.write_text("")
    status, out = fetch(f"{host}/ok/ggml-tiny.en.bin", fixture_sha1)
    checks.eq("status 0", 0, status)
    checks.check("says it is up to date", "up to date" in out)
    checks.check("no request", requests.stat().st_size == 0)
    checks.check("the model is untouched", before is not None and stamp(model) == before)

    checks.section("laid out beside the program")
    beside = work / "build/resources/whisper/models"

    def lay_out():
        """The build's step, with the tools of the cache and the model made here."""
        subprocess.run([str(cmake), f"-DSOURCE_DIR={cache / 'bin'}",
                        f"-DTARGET_DIR={work / 'build/resources/whisper/bin/linux-x64'}",
                        f"-DMODEL_SOURCE={model}", f"-DMODELS_DIR={beside}", "-P", str(layout)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def same(a, b):
        try:
            return a.read_bytes() == b.read_bytes()
        except OSError:
            return False

    lay_out()
    checks.check("the build copies the model", same(model, beside / MODEL))
    checks.check("and nothing else into the models folder",
                 beside.is_dir() and [p.name for p in beside.iterdir()] == [MODEL])
    shutil.copy(fixture, beside / MODEL)
    lay_out()
    checks.check("a changed model beside the program is replaced", same(model, beside / MODEL))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
