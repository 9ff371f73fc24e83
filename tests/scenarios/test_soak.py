"""The soak run's short form: bench/soak.py for 90 seconds with 8 replicas,
2 hostile members and a fixed set of 200 keys overwritten throughout. It
must sample every process, keep them all alive, end with the honest
replicas in agreement, and keep every replica's state from growing once the
key set is written."""

import csv
import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent.parent
SECONDS = 90
INTERVAL = 10
WARMUP = 50
REPLICAS = 8


def test_soak_short_run(tmp_path):
    pytest.importorskip("matplotlib")
    run = subprocess.run(
        [sys.executable, str(REPO / "bench" / "soak.py"), "--seconds", str(SECONDS),
         "--interval", str(INTERVAL), "--warmup", str(WARMUP), "--replicas", str(REPLICAS),
         "--keys", "200", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=SECONDS + 360,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    summary = json.loads((tmp_path / "soak-summary.json").read_text())
    assert summary["all_alive"] and summary["dead"] == []
    assert summary["agreed"]
    assert summary["rounds"] >= 15 and summary["writes"] >= 107 * 15
    # The equivocating member is convicted and nobody else.
    assert len(summary["convicted"]) == 1

    with open(tmp_path / "soak.csv") as f:
        rows = list(csv.DictReader(f))
    per_process = {}
    for row in rows:
        per_process.setdefault(row["process"], []).append(row)
    assert set(per_process) == {"relay", "hostile0", "hostile1"} | {
        f"h{i}" for i in range(REPLICAS)}
    for name, samples in per_process.items():
        assert len(samples) >= SECONDS // INTERVAL, name
        assert all(int(s["rss_kb"]) > 0 and int(s["fds"]) > 0 for s in samples), name
        assert float(samples[-1]["t_s"]) >= SECONDS - INTERVAL, name
    assert (tmp_path / "soak.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Overwriting a fixed key set: each replica's state stops growing once
    # the keys are written. It is not constant: retired ops pile up between
    # two checkpoints of their writer and are dropped when the next one
    # arrives (a saw-tooth of up to twice its low), so the check is that
    # the later samples reach no higher than the earlier ones.
    for i in range(REPLICAS):
        drift = summary["drift_after_warmup"][f"h{i}"]
        assert drift["state_kb_end"] > 10, drift  # 200 keys are there
        after = [float(s["state_kb"]) for s in per_process[f"h{i}"]
                 if float(s["t_s"]) >= WARMUP]
        assert len(after) >= 4, after
        half = len(after) // 2
        assert max(after[half:]) <= 1.1 * max(after[:half]), after
