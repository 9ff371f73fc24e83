"""Shared fixtures: a real tavrin-relay process on loopback.

Any test that needs a relay or a blob store takes the `relay` fixture; one
that needs particular flags takes `relay_factory` and calls it with them
(`relay_factory(max_blob_bytes=1024)` runs the relay with
`--max-blob-bytes 1024`). Outside pytest fixtures, `start_relay(dir, ...)`
does the same.
"""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
# Found in either log format: "<time> tavrin-relay: listening on ..." or a
# JSON object whose "msg" says the same.
_LISTENING = re.compile(r"tavrin-relay.*\blistening on (\S+):(\d+) ", re.MULTILINE)
START_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 10.0


def find_relay_binary():
    """The command line's search order, then this checkout's newest build."""
    from tavrin_swarm import cli  # here: collecting tests needs no installed package

    return cli.relay_binary(cli.newest_build(REPO))


def relay_binary():
    """The binary to test; skips without one, except under CI where that fails."""
    path = find_relay_binary()
    if path and os.access(path, os.X_OK):
        return path
    message = (
        f"tavrin-relay binary not found ({path or 'no candidate'}): set TAVRIN_RELAY_BIN, "
        "pip install the package, or build the tavrin-relay CMake target"
    )
    if os.environ.get("CI"):
        pytest.fail(message)
    pytest.skip(message)


class RelayProcess:
    """One tavrin-relay process listening on 127.0.0.1 at a port it picked."""

    def __init__(self, workdir, *, env=None, data_dir=None, **flags):
        self.binary = relay_binary()
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.data_dir = Path(data_dir) if data_dir else self.workdir / "relay-data"
        self.flags = flags
        self.env = dict(os.environ)
        self.env.pop("TAVRIN_RELAY_ADMIN_TOKEN", None)
        self.env.update(env or {})
        self.log_path = None
        self.proc = None
        self.port = None
        self._starts = 0

    def args(self):
        args = [self.binary, "--listen", "127.0.0.1:0", "--data-dir", str(self.data_dir)]
        for name, value in self.flags.items():
            args += ["--" + name.replace("_", "-"), str(value)]
        return args

    def start(self):
        self._starts += 1
        # The log goes to a file, never to a pipe nobody drains: a relay
        # writing thousands of connection lines must not block on stderr.
        self.log_path = self.workdir / f"relay-{self._starts}.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                self.args(), stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env
            )
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            match = _LISTENING.search(self.log_text())
            if match:
                self.port = int(match.group(2))
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.kill()
        raise RuntimeError(f"tavrin-relay did not start; its log:\n{self.log_text()}")

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path else ""

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    @property
    def http_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def blob_url(self):
        return f"http://127.0.0.1:{self.port}/blobs"

    def stop(self, sig=signal.SIGTERM):
        """Stops the relay with `sig`; returns its exit code."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.kill()
            raise

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT_S)

    def restart(self):
        """Stops and starts again on the same data directory (on a new port)."""
        self.stop()
        return self.start()


def start_relay(tmp_path, *, env=None, data_dir=None, **flags):
    return RelayProcess(tmp_path, env=env, data_dir=data_dir, **flags).start()


@pytest.fixture
def relay(tmp_path):
    """A relay with default settings: open (no API keys), admin API off."""
    process = start_relay(tmp_path / "relay")
    yield process
    process.stop()


@pytest.fixture
def relay_factory(tmp_path):
    """Starts relays with particular flags; all are stopped after the test."""
    started = []

    def make(*, env=None, data_dir=None, **flags):
        workdir = tmp_path / f"relay-{len(started)}"
        process = start_relay(workdir, env=env, data_dir=data_dir, **flags)
        started.append(process)
        return process

    yield make
    for process in started:
        process.stop()


@pytest.fixture
def relay_bin():
    """Path of the tavrin-relay binary under test, for running it directly."""
    return relay_binary()
