"""Reading the whole store, change notifications and the event loop.

    .venv/bin/python bench/watch_bench.py [--keys 100000] [--quick]

Prints:
- keys(), len() and `key in bb` on a store of --keys keys;
- the time from a put returning (the change is applied and queued) to its
  watch callback and to its `async for` item (p50/p99);
- a peer's write through a local tavrin-relay: put on one replica to the
  watch callback on the other, beside the time until get() there sees it
  (the sync latency), at TAVRIN_SYNC_MS=50;
- the cost of 10,000 watchers on distinct prefixes: puts with every change
  delivered to one watcher, with and without 10,000 other watchers;
- the event loop's lag (how late a 1 ms sleep wakes) while 8 tasks await
  aput/aget/aresolve in a loop.

The tavrin-relay binary is TAVRIN_RELAY_BIN, else tavrin-relay on PATH.
"""

import argparse
import asyncio
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "tests"))

from tavrin_swarm import Blackboard  # noqa: E402


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def ms(v):
    return f"{v * 1e3:.3f} ms"


def reading(n, workdir):
    # Built as one log record and opened: a put per key would spend its time
    # on the L1 root, which is not what is measured here.
    from logfile import frame
    from sync_support import encode_orset

    path = workdir / "big.tavrin"
    writer = "be" * 32 + ":0000000000000001"  # an older version's log: unsigned values
    entries = {f"key/{i:07d}\0v": [(writer, i + 1)] for i in range(n)}
    path.write_bytes(frame(encode_orset(entries, clock=[(writer, n)]), version=1))
    bb = Blackboard(str(path))
    assert len(bb) == n
    keys_t = min(_timed(bb.keys) for _ in range(5))
    len_t = min(_timed(lambda: len(bb)) for _ in range(5))
    probes = [f"key/{i:07d}" for i in range(0, n, max(1, n // 1000))]
    start = time.perf_counter()
    for _ in range(10):
        for k in probes:
            k in bb  # noqa: B015
    in_t = (time.perf_counter() - start) / (10 * len(probes))
    print(f"reading {n} keys: keys() {ms(keys_t)}, len() {ms(len_t)}, in {in_t * 1e6:.2f} us")


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def local_latency(rounds):
    bb = Blackboard()
    got = {}
    done = threading.Event()

    def cb(key, values):
        got[key] = time.perf_counter()
        if len(got) == rounds:
            done.set()

    bb.watch(cb, "w/")
    sent = {}
    for i in range(rounds):
        sent[f"w/{i}"] = time.perf_counter()
        bb.put(f"w/{i}", "v")
        # one change in flight at a time: the latency, not a queue
        while f"w/{i}" not in got:
            time.sleep(0)
    lat = [got[k] - sent[k] for k in sent]
    print(f"put -> watch callback: p50 {ms(pct(lat, 50))}, p99 {ms(pct(lat, 99))}")

    async def aio():
        it = bb.changes("a/")
        out = []
        for i in range(rounds):
            t = time.perf_counter()
            await bb.aput(f"a/{i}", "v")
            await it.__anext__()
            out.append(time.perf_counter() - t)
        await it.aclose()
        return out

    lat = asyncio.run(aio())
    print(f"aput + async for item: p50 {ms(pct(lat, 50))}, p99 {ms(pct(lat, 99))}")


def peer_latency(rounds, workdir):
    from conftest import start_relay

    os.environ["TAVRIN_SYNC_MS"] = "50"
    relay = start_relay(workdir / "relay")
    try:
        a = Blackboard(relay_url=relay.ws_url)
        b = Blackboard(relay_url=relay.ws_url)
        a.connect("bench")
        b.connect("bench")
        got = {}
        b.watch(lambda k, v: got.setdefault(k, time.perf_counter()), "p/")
        a.put("p/warm", "v")
        b.wait_for("p/warm", timeout=30)
        cb, seen = [], []
        for i in range(rounds):
            key = f"p/{i}"
            t = time.perf_counter()
            a.put(key, "v")
            while not b.get(key):
                time.sleep(0.0005)
            seen.append(time.perf_counter() - t)
            while key not in got:
                time.sleep(0.0005)
            cb.append(got[key] - t)
        print(f"peer put -> callback: p50 {ms(pct(cb, 50))}, p99 {ms(pct(cb, 99))}; "
              f"peer put -> get() sees it: p50 {ms(pct(seen, 50))}, p99 {ms(pct(seen, 99))}")
        a.close()
        b.close()
    finally:
        relay.stop()


def many_watchers(n_changes, n_watchers):
    def run(extra):
        bb = Blackboard()
        done = threading.Event()
        count = [0]

        def cb(key, values):
            count[0] += 1
            if count[0] == n_changes:
                done.set()

        for i in range(extra):
            bb.watch(lambda k, v: None, f"other/{i}/")
        bb.watch(cb, "job/")
        start = time.perf_counter()
        for i in range(n_changes):
            bb.put(f"job/{i % 64}/x", "v")
        done.wait(120)
        total = time.perf_counter() - start
        bb.close()
        return total / n_changes

    base = min(run(0) for _ in range(3))
    many = min(run(n_watchers) for _ in range(3))
    plain = Blackboard()
    start = time.perf_counter()
    for i in range(n_changes):
        plain.put(f"job/{i % 64}/x", "v")
    unwatched = (time.perf_counter() - start) / n_changes
    print(f"per change, delivered: 1 watcher {base * 1e6:.1f} us, +{n_watchers} watchers "
          f"{many * 1e6:.1f} us ({(many / base - 1) * 100:+.1f}%); unwatched put "
          f"{unwatched * 1e6:.1f} us")


def loop_lag(seconds):
    bb = Blackboard()
    bb.submit_tensor("w", [1.0, 2.0, 3.0], round=1)

    async def worker(i, stop):
        n = 0
        while not stop.is_set():
            await bb.aput(f"t{i}/{n % 64}", "v" * 100)
            await bb.aget(f"t{i}/{n % 64}")
            await bb.aresolve(round=1, f=0)
            n += 1
        return n

    async def main(n_tasks):
        stop = asyncio.Event()
        tasks = [asyncio.create_task(worker(i, stop)) for i in range(n_tasks)]
        lags = []
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            t = time.perf_counter()
            await asyncio.sleep(0.001)
            lags.append(time.perf_counter() - t - 0.001)
        stop.set()
        calls = sum(await asyncio.gather(*tasks)) * 3
        return lags, calls

    idle, _ = asyncio.run(main(0))
    print(f"loop lag, idle (the machine's noise): p50 {ms(pct(idle, 50))}, "
          f"p99 {ms(pct(idle, 99))}, max {ms(max(idle))}")
    lags, calls = asyncio.run(main(8))
    print(f"loop lag with 8 tasks awaiting ({calls / seconds:.0f} calls/s): "
          f"p50 {ms(pct(lags, 50))}, p99 {ms(pct(lags, 99))}, max {ms(max(lags))}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=100000)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    rounds = 50 if args.quick else 300
    with tempfile.TemporaryDirectory() as d:
        reading(args.keys, Path(d))
        local_latency(rounds)
        peer_latency(20 if args.quick else 100, Path(d))
    many_watchers(500 if args.quick else 2000, 10000)
    loop_lag(1.0 if args.quick else 3.0)


if __name__ == "__main__":
    main()
