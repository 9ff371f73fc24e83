"""The runnable examples under examples/ work as the README shows them."""

import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def _run(name, *args):
    return subprocess.run([sys.executable, str(REPO / "examples" / name), *args],
                          capture_output=True, text=True, timeout=180)


def test_beliefs_example(tmp_path):
    out = _run("beliefs.py", str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert "exceeds MAX_PAYLOAD_BYTES" in out.stdout
    assert (tmp_path / "agent_1.tavrin").stat().st_size > 0


def test_room_example_against_a_relay(relay):
    out = _run("room.py", relay.http_url)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "trust-weighted mean 21.40" in out.stdout

