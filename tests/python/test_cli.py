"""The command line: the demo runs a small swarm on its own embedded relay."""

import re
import subprocess
import sys

import tavrin_swarm


def run(*args, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "tavrin_swarm", *args],
        capture_output=True, text=True, timeout=120, **kwargs
    )


def test_demo_runs_on_an_embedded_relay_and_keeps_logs(tmp_path):
    done = run("demo", "--agents", "3", "--dir", str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "embedded relay at ws://127.0.0.1:" in done.stdout
    assert "restarted every agent from its log: roots unchanged" in done.stdout
    assert sorted(p.name for p in tmp_path.glob("*.tavrin")) == [f"agent_{i}.tavrin" for i in range(3)]
    # The offloaded report is one blob in the relay's store.
    blobs = [p.name for p in (tmp_path / "relay-data").rglob("*") if p.is_file()]
    assert len(blobs) == 1 and re.fullmatch(r"[0-9a-f]{64}", blobs[0])


def test_version_and_unknown_arguments():
    assert run("version").stdout.strip() == tavrin_swarm.__version__
    bad = run("demo", "--no-such-flag")
    assert bad.returncode == 2 and "unrecognized arguments" in bad.stderr
