"""The performance report's command, at its tiniest sizes: every section
runs, and the report holds its tables and the plots it links to."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
pytest.importorskip("matplotlib", reason="matplotlib is a bench tool of the project's .venv")


def test_report_runs_every_section(tmp_path, relay_bin):
    build = REPO / "build" / "dev"
    if not os.access(build / "bench" / "resolve_bench", os.X_OK):
        message = "build/dev has no bench programs: run scripts/test.sh"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    out = tmp_path / "REPORT.md"
    env = dict(os.environ, TAVRIN_RELAY_BIN=relay_bin)
    run = subprocess.run([sys.executable, str(REPO / "bench" / "report.py"), "--profile", "tiny",
                          "--out", str(out), "--build", str(build)],
                         capture_output=True, text=True, timeout=900, env=env)
    assert run.returncode == 0, run.stderr[-4000:]
    text = out.read_text()
    for title in ("Convergence latency vs swarm size", "resolve time vs n, against NumPy Krum",
                  "Relay fan-out against a Python relay", "L1 get / put / root vs live keys",
                  "Log size vs writes", "A shield room", "The C++ benchmark programs"):
        assert f"## {title}" in text, title
    images = re.findall(r"!\[[^\]]*\]\(([^)]+\.png)\)", text)
    assert len(images) >= 6
    for image in images:
        png = (out.parent / image).read_bytes()
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 1000, image
    # Measured figures, not placeholders: every table row of numbers parses.
    rows = [line for line in text.splitlines() if re.match(r"^\| \d", line)]
    assert rows and not any("nan" in r.lower() for r in rows), rows
