"""What one L1 write costs a room, and how fast a fill reaches it.

N replicas (separate processes) in one room of the recording relay
(tests/python/sync_support.TestRelay, on loopback), which forwards every
binary message to the other members and keeps a copy, so the bytes counted
are exactly what the replicas sent:

1. fill: one writer puts KEYS keys (40-byte values) one after another; the
   time from the first put until every replica shows the writer's root;
2. single writes: after the fill has settled, TRIALS times one replica
   overwrites one key; the bytes every replica sent from just before the
   put until all roots agree again (deltas, summaries, answers), which the
   relay hands to each of the N-1 others: that total is what each receiving
   replica gets per write;
3. idle: the bytes all replicas send per second while nothing changes.

    python bench/l1_delta.py [--keys 20000] [--replicas 8] [--trials 10]

Bounded: every wait has a deadline, and everything is stopped at the end.
"""

import argparse
import random
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))

from sync_support import Agent, TestRelay, wait_until  # noqa: E402

BEAT_MS = 150


def value40(i, round_):
    return f"{i:08d}-{round_:08d}-" + "v" * 22


def sent_bytes(relay):
    return sum(len(f) for f in relay.frames())


def run(keys, replicas, trials, workdir):
    relay = TestRelay()
    agents = []
    try:
        env = {"TAVRIN_SYNC_MS": str(BEAT_MS)}
        agents = [Agent(workdir, f"r{i}", env=env, relay_url=relay.url) for i in range(replicas)]
        for a in agents:
            a.connect("bench")
        time.sleep(1.0)
        writer = agents[0]
        start = time.monotonic()
        for i in range(keys):
            writer.put(f"key/{i:06d}", value40(i, 0))
        put_done = time.monotonic()
        want = writer.root()
        ok = wait_until(lambda: all(a.root() == want for a in agents), timeout=600, interval=0.1)
        fill = time.monotonic() - start
        if not ok:
            raise RuntimeError("the fill did not reach every replica in 600 s")
        time.sleep(2.0)

        rng = random.Random(1)
        per_write, latencies = [], []
        for t in range(trials):
            w = rng.choice(agents)
            before = sent_bytes(relay)
            t0 = time.monotonic()
            root = w.put(f"key/{rng.randrange(keys):06d}", value40(t, t + 1))
            if not wait_until(lambda: all(a.root() == root for a in agents), timeout=60,
                              interval=0.005):
                raise RuntimeError("a write did not reach every replica in 60 s")
            latencies.append((time.monotonic() - t0) * 1000)
            time.sleep(1.5)  # the summaries and any answers the write drew
            per_write.append(sent_bytes(relay) - before)

        before, t0 = sent_bytes(relay), time.monotonic()
        time.sleep(10.0)
        idle = (sent_bytes(relay) - before) / (time.monotonic() - t0)
        return {
            "fill_s": fill,
            "fill_puts_s": put_done - start,
            "per_write_bytes": sorted(per_write),
            "latency_ms": sorted(latencies),
            "idle_bytes_per_s_all": idle,
        }
    finally:
        for a in agents:
            a.close()
        relay.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=20000)
    ap.add_argument("--replicas", type=int, default=8)
    ap.add_argument("--trials", type=int, default=10)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        r = run(args.keys, args.replicas, args.trials, Path(tmp))
    n = args.replicas
    pw = r["per_write_bytes"]
    lat = r["latency_ms"]
    print(f"{args.keys} keys, {n} replicas, beat {BEAT_MS} ms (Python recording relay)")
    print(f"fill: {r['fill_s']:.1f} s until every replica holds the writer's root "
          f"(the puts themselves {r['fill_puts_s']:.1f} s)")
    print(f"single write: sent by all replicas per write, median {pw[len(pw) // 2]} B "
          f"(min {pw[0]}, max {pw[-1]}); each of the {n - 1} receivers gets that much "
          f"(a 1.5 s window: the write and the summaries in it)")
    net = pw[len(pw) // 2] - r["idle_bytes_per_s_all"] * 1.5
    print(f"  less the idle summaries of the window: about {net:.0f} B per write")
    print(f"single write reaches all (polled): median {lat[len(lat) // 2]:.1f} ms, "
          f"max {lat[-1]:.1f} ms")
    print(f"idle: {r['idle_bytes_per_s_all']:.0f} B/s sent by all {n} replicas "
          f"({r['idle_bytes_per_s_all'] / n:.0f} B/s each)")


if __name__ == "__main__":
    main()
