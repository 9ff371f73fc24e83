"""Convergence through tavrin-relay and the cost of an idle replica.

Convergence: 2, 8 and 32 replicas, each in its own process, in one room of a
local tavrin-relay at the default beat (150 ms). Per trial one replica puts a
fresh value; every replica polls its own get() (every millisecond, in its
own process) and notes the wall-clock time at which the value appears. The
trial's convergence time is the latest of these minus the time just before
the put; the script reports p50 and p99 over the trials, in milliseconds and
in beat periods.

Idle: one replica with a small state connected to a recording relay
(tests/python/sync_support.TestRelay) for a fixed time with nothing
changing: its CPU time per second of wall time and per beat, and how many
state frames it sent per beat.

    python bench/sync_convergence.py [--trials 40] [--sizes 2,8,32] [--idle-seconds 15]

The tavrin-relay binary is TAVRIN_RELAY_BIN, else tavrin-relay on PATH.
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "tests"))  # its conftest, not tests/python's

from conftest import start_relay  # noqa: E402
from sync_support import Agent, TestRelay, wait_until  # noqa: E402

from tavrin_swarm import cli  # noqa: E402

BEAT_MS = 150


def percentile(values, p):
    s = sorted(values)
    k = (len(s) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def write_reaches_all(agents, trials, rng, beat_ms=BEAT_MS):
    """Per trial, one random replica puts a fresh value; the milliseconds
    until the last of the others saw it."""
    times = []
    for t in range(trials):
        writer = rng.choice(agents)
        others = [a for a in agents if a is not writer]
        key, value = f"trial{t}", f"value{t}"
        # The others poll first, the writer then puts; each poller
        # answers the wall-clock time at which it saw the value.
        for a in others:
            a.proc.stdin.write(json.dumps({"op": "wait_for", "key": key, "value": value}) + "\n")
            a.proc.stdin.flush()
        start = time.time()
        writer.put(key, value)
        seen = []
        for a in others:
            answer = json.loads(a.proc.stdout.readline())
            if answer.get("ok") is None:
                raise RuntimeError(f"{a.name} never saw {key}")
            seen.append(answer["ok"])
        times.append((max(seen) - start) * 1000)
        time.sleep(rng.uniform(0, beat_ms / 1000))  # trials start at random beat phases
    return times


def convergence(n, trials, workdir):
    relay = start_relay(workdir / f"relay-{n}")
    env = {"TAVRIN_SYNC_MS": str(BEAT_MS)}
    agents = []
    try:
        for i in range(n):
            agents.append(Agent(workdir, f"n{n}-{i}", env=env, relay_url=relay.ws_url))
        for a in agents:
            a.connect("bench")
        time.sleep(2)  # every replica has connected and beaten a few times
        return write_reaches_all(agents, trials, random.Random(n))
    finally:
        for a in agents:
            a.close()
        relay.stop()


def idle(seconds, workdir):
    relay = TestRelay()
    a = Agent(workdir, "idle", env={"TAVRIN_SYNC_MS": str(BEAT_MS)}, relay_url=relay.url)
    try:
        for i in range(100):
            a.put(f"k{i}", f"value {i}")
        a.connect("idle")
        time.sleep(2)  # past the first beats and the first eighth beat
        frames0 = len(relay.frames())
        cpu0, t0 = a.call("cpu"), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = a.call("cpu"), time.monotonic()
        frames = len(relay.frames()) - frames0
    finally:
        a.close()
        relay.stop()
    wall = t1 - t0
    beats = wall * 1000 / BEAT_MS
    return {"cpu_share": (cpu1 - cpu0) / wall, "cpu_us_per_beat": (cpu1 - cpu0) / beats * 1e6,
            "frames_per_beat": frames / beats, "beats": beats}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--sizes", default="2,8,32")
    ap.add_argument("--idle-seconds", type=float, default=15)
    args = ap.parse_args()
    # The relay the tests' launcher would find, pinned for every process.
    if binary := cli.relay_binary(cli.newest_build(REPO)):
        os.environ["TAVRIN_RELAY_BIN"] = binary
    workdir = Path(tempfile.mkdtemp(prefix="tavrin-sync-bench-"))
    try:
        print(f"convergence at a {BEAT_MS} ms beat, {args.trials} trials per size")
        print(f"{'replicas':>8} {'p50 ms':>8} {'p99 ms':>8} {'p50 beats':>10} {'p99 beats':>10}")
        for n in [int(x) for x in args.sizes.split(",")]:
            t = convergence(n, args.trials, workdir)
            p50, p99 = percentile(t, 50), percentile(t, 99)
            print(f"{n:>8} {p50:>8.1f} {p99:>8.1f} {p50 / BEAT_MS:>10.2f} {p99 / BEAT_MS:>10.2f}",
                  flush=True)
        r = idle(args.idle_seconds, workdir)
        print(f"idle replica (100 keys, {r['beats']:.0f} beats): {100 * r['cpu_share']:.2f}% of a core, "
              f"{r['cpu_us_per_beat']:.0f} us CPU per beat, {r['frames_per_beat']:.3f} state frames per beat")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
