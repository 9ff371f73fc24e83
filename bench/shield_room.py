"""A room of replicas exchanging shield states through tavrin-relay.

Each replica is a separate process (tests/python/sync_agent.py). Per round,
every replica submits one tensor of random values; the script then polls
`resolve(round, f)` on every replica until all return the same non-empty
result, and reports per round:

- the time from the last submission to agreement (ms), also in beats;
- the relay's traffic for the round: bytes of binary messages in and out,
  and bytes of blobs stored and served (sealed frames over the offload
  crossover travel through the relay's blob store behind pointers);
- over the run, the bytes one replica uploads, fetches and sends per beat;

and for the run the CPU time of each replica process (utime + stime from
/proc/<pid>/stat) per beat. The room is sealed (offload needs it), with a
blob store on the relay itself. Only loopback is used.

    python bench/shield_room.py [--replicas 32] [--values 1024] [--rounds 20]
        [--beat-ms 150] [--f 1]

The tavrin-relay binary is taken from TAVRIN_RELAY_BIN, else PATH, else the
newest build/*/relay/tavrin-relay.
"""

import argparse
import json
import os
import random
import re
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
# tests/ first: its conftest.py is the one with the relay launcher.
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "tests"))

from conftest import start_relay  # noqa: E402
from sync_support import Agent  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
_SAMPLE = re.compile(r"^tavrin_relay_(\w+) (\d+)$", re.MULTILINE)


def relay_counters(relay):
    with urllib.request.urlopen(relay.http_url + "/metrics", timeout=10) as resp:
        return {k: int(v) for k, v in _SAMPLE.findall(resp.read().decode())}


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--replicas", type=int, default=32)
    ap.add_argument("--values", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--beat-ms", type=int, default=150)
    ap.add_argument("--f", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=300.0, help="per round, seconds")
    args = ap.parse_args()

    rng = random.Random(5)
    with tempfile.TemporaryDirectory(prefix="tavrin-shield-bench-") as tmp:
        relay = start_relay(Path(tmp) / "relay")
        env = {"TAVRIN_SYNC_MS": str(args.beat_ms)}
        agents = []
        try:
            for i in range(args.replicas):
                agents.append(Agent(tmp, f"r{i}", env=env, relay_url=relay.ws_url,
                                    r2_url=relay.blob_url, seal_secret="bench-room"))
            for a in agents:
                a.connect("bench", args.f)
            time.sleep(2 * 8 * args.beat_ms / 1000)  # let directories spread
            cpu0 = {a.name: cpu_seconds(a.proc.pid) for a in agents}
            t_run = time.monotonic()
            rows = []
            for r in range(1, args.rounds + 1):
                before = relay_counters(relay)
                for a in agents:
                    values = [rng.uniform(-1.0, 1.0) for _ in range(args.values)]
                    a.call("call", method="submit_tensor", args=["t", values, r])
                t0 = time.monotonic()
                deadline = t0 + args.timeout
                while True:
                    results = {json.dumps(a.call("call", method="resolve", args=[r, args.f]))
                               for a in agents}
                    if len(results) == 1 and json.loads(next(iter(results)))[0] is not None:
                        break
                    if time.monotonic() > deadline:
                        raise SystemExit(f"round {r}: no agreement within {args.timeout} s")
                    time.sleep(args.beat_ms / 4000)
                agree_ms = (time.monotonic() - t0) * 1000
                after = relay_counters(relay)
                row = {k: after.get(k, 0) - before.get(k, 0) for k in
                       ("bytes_in_total", "bytes_out_total", "blob_put_bytes_total",
                        "frames_in_total", "blob_puts_total", "blob_gets_total",
                        "blob_get_bytes_total")}
                row["agree_ms"] = agree_ms
                rows.append(row)
                print(f"round {r:2d}: agree {agree_ms:8.0f} ms ({agree_ms / args.beat_ms:5.1f} beats)"
                      f"  relay in {row['bytes_in_total'] / 1e3:9.1f} kB"
                      f"  out {row['bytes_out_total'] / 1e3:9.1f} kB"
                      f"  blobs put {row['blob_put_bytes_total'] / 1e6:7.2f} MB"
                      f" ({row['blob_puts_total']}), gets {row['blob_gets_total']}"
                      f" ({row['blob_get_bytes_total'] / 1e6:.2f} MB)", flush=True)
            wall = time.monotonic() - t_run
            cpu = [cpu_seconds(a.proc.pid) - cpu0[a.name] for a in agents]
        finally:
            for a in agents:
                a.close()
            relay.stop()

    beats = wall * 1000 / args.beat_ms
    agree = sorted(r["agree_ms"] for r in rows)
    print()
    print(f"{args.replicas} replicas, {args.values} values, {args.rounds} rounds, "
          f"beat {args.beat_ms} ms, f={args.f}, wall {wall:.1f} s")
    print(f"agreement: median {statistics.median(agree):.0f} ms, "
          f"max {agree[-1]:.0f} ms")
    for key in ("bytes_in_total", "bytes_out_total", "blob_put_bytes_total",
                "blob_get_bytes_total"):
        print(f"relay {key} per round: median "
              f"{statistics.median(r[key] for r in rows) / 1e3:.1f} kB, "
              f"max {max(r[key] for r in rows) / 1e3:.1f} kB")
    # Per replica and beat, over the whole run: what one replica uploads to
    # and fetches from the blob store, and sends to the relay, on one beat.
    per = args.replicas * beats
    for key, label in (("blob_put_bytes_total", "uploaded"), ("blob_get_bytes_total", "fetched"),
                       ("bytes_in_total", "sent to the relay")):
        print(f"per replica and beat, {label}: {sum(r[key] for r in rows) / per / 1e3:.1f} kB")
    print(f"replica CPU: median {statistics.median(cpu) / wall * 100:.1f}% of a core, "
          f"{statistics.median(cpu) / beats * 1000:.2f} ms per beat "
          f"(max {max(cpu) / beats * 1000:.2f} ms)")


if __name__ == "__main__":
    main()
