"""The command line: the demo runs a small swarm on its own embedded relay."""

import os
import re
import subprocess
import sys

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
