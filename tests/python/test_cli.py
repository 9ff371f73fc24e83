"""The command line: the demo runs a small swarm on its own embedded relay."""

import os
import re
import subprocess
import sys

import pytest

import tavrin_swarm


def run(*args, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "tavrin_swarm", *args],
        capture_output=True, text=True, timeout=240, **kwargs
    )


def test_demo_keeps_logs_and_relay_data_in_a_given_dir(tmp_path):
    done = run("demo", "--agents", "3", "--equivocators", "0", "--outliers", "0", "--rounds", "1",
               "--dir", str(tmp_path), env=dict(os.environ, TAVRIN_SYNC_MS="50"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "relay pid" in done.stdout and "at ws://127.0.0.1:" in done.stdout
    names = [f"agent_{i}" for i in range(3)]
    assert sorted(p.name for p in tmp_path.glob("*.tavrin")) == [f"{n}.tavrin" for n in names]
    for n in names:
        assert "agent, node_num" in (tmp_path / f"{n}.log").read_text()
    # The offloaded report (and any offloaded frames) sit in the relay's store
    # under the names of their SHA-256, beside the relay's record of who
    # stored them (its blob quota).
    blobs = [p.name for p in (tmp_path / "relay-data").rglob("*")
             if p.is_file() and p.name != ".owners"]
    assert blobs and all(re.fullmatch(r"[0-9a-f]{64}", b) for b in blobs)


def test_version_and_unknown_arguments():
    assert run("version").stdout.strip() == tavrin_swarm.__version__
    bad = run("demo", "--no-such-flag")
    assert bad.returncode == 2 and "unrecognized arguments" in bad.stderr


def _program(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


@pytest.mark.parametrize(
    "present, expected",
    [
        ({"env", "beside", "path", "fallback"}, "env"),
        ({"beside", "path", "fallback"}, "beside"),
        ({"path", "fallback"}, "path"),
        ({"fallback"}, "fallback"),
        (set(), None),
    ],
)
def test_relay_binary_search_order(tmp_path, monkeypatch, present, expected):
    """TAVRIN_RELAY_BIN, then beside the interpreter, then PATH, then the
    caller's fallbacks: the first that is there wins."""
    from tavrin_swarm import cli

    places = {
        "env": tmp_path / "env" / "tavrin-relay",
        "beside": tmp_path / "venv" / "bin" / "tavrin-relay",
        "path": tmp_path / "on-path" / "tavrin-relay",
        "fallback": tmp_path / "build" / "tavrin-relay",
    }
    for name in present:
        _program(places[name])
    monkeypatch.setattr(sys, "executable", str(tmp_path / "venv" / "bin" / "python"))
    monkeypatch.setenv("PATH", str(tmp_path / "on-path"))
    if "env" in present:
        monkeypatch.setenv("TAVRIN_RELAY_BIN", str(places["env"]))
    else:
        monkeypatch.delenv("TAVRIN_RELAY_BIN", raising=False)
    not_a_program = tmp_path / "missing" / "tavrin-relay"
    found = cli.relay_binary([not_a_program, places["fallback"]])
    assert found == (str(places[expected]) if expected else None)
