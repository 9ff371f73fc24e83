"""L1 through the Python surface: put/get cost against the number of live keys,
and the put path of one writer filling a fresh replica.

    .venv/bin/python bench/l1_python.py [--fill 20000] [--fill-only]

put and get find a key's elements by range in the ordered element map, so the
per-call cost should stay nearly flat from 1k to 100k live keys.
"""

import argparse
import hashlib
import os
import sys
import struct
import tempfile
import time
import zlib

from tavrin_swarm import Blackboard

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "python"))


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def string(b):
    return varint(len(b)) + b


def write_snapshot(path, pairs):
    """A log holding one snapshot of the given pairs, written by a peer.

    Filling a replica through put would cost the L1 root of every put (see
    fill_report), so the bench writes the starting state.
    """
    replica = ("ab" * 32 + ":0000000000000001").encode()
    elements = sorted(f"{k}\0{v}".encode() for k, v in pairs.items())
    body = bytearray(varint(len(elements)))
    for i, e in enumerate(elements, 1):
        body += string(e) + varint(1) + string(replica) + varint(i)
    body += varint(1) + string(replica) + varint(len(elements)) + varint(0)
    header = b"TVR1" + struct.pack(">I", len(body)) + hashlib.sha256(body).digest()
    record = header + bytes(body)
    with open(path, "wb") as f:
        f.write(record + struct.pack(">I", zlib.crc32(record)))


def per_call_us(fn, calls):
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for i in range(calls):
            fn(i)
        best = min(best, time.perf_counter() - t0)
    return best / calls * 1e6


def loaded(d, n):
    """A replica holding n live keys, read from a snapshot a peer wrote."""
    path = os.path.join(d, f"bench-{n}.tavrin")
    write_snapshot(path, {f"key/{i:08d}": "v" * 40 for i in range(n)})
    bb = Blackboard(path)
    assert bb.get("key/00000001") == ["v" * 40]
    return bb, path


def fill(n, path=None, relay=None):
    """Seconds for n puts of fresh keys into a new replica, and the root."""
    bb = Blackboard(path, relay_url=relay.url if relay else None)
    try:
        if relay:
            bb.connect("fill")
        t0 = time.perf_counter()
        for i in range(n):
            root = bb.put(f"key/{i:08d}", "v" * 40)
        return time.perf_counter() - t0, root
    finally:
        bb.close()


def fill_report(n):
    """The put path alone, with a log, and connected to a loopback relay (the
    recording relay of the tests, which forwards nothing: there are no peers)."""
    from sync_support import TestRelay  # noqa: PLC0415

    print(f"{n} puts of fresh keys into one replica (40-byte values)")
    with tempfile.TemporaryDirectory() as d:
        rows = [("no log", None, False), ("log", os.path.join(d, "a.tavrin"), False),
                ("log + relay", os.path.join(d, "b.tavrin"), True)]
        for name, path, connected in rows:
            relay = TestRelay() if connected else None
            try:
                dt, root = fill(n, path, relay)
            finally:
                if relay:
                    relay.stop()
            size = f", log {os.path.getsize(path) / 1e6:.2f} MB" if path else ""
            print(f"  {name:<12} {dt:7.2f} s  {dt / n * 1e6:8.1f} µs/put{size}", flush=True)
            if path:
                again = Blackboard(path)
                assert again.root() == root, "the log did not give back the state"
                again.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fill", type=int, default=20000)
    ap.add_argument("--fill-only", action="store_true")
    args = ap.parse_args()
    fill_report(args.fill)
    if args.fill_only:
        return
    # The first root() builds the root cache from every live element; later
    # ones with nothing changed return it. get only reads the key's
    # contiguous elements.
    print(f"{'live keys':>10} {'get µs':>9} {'1st root ms':>12} {'root µs':>9}")
    results = {}
    with tempfile.TemporaryDirectory() as d:
        for n in (1_000, 10_000, 100_000):
            bb, _ = loaded(d, n)
            get = per_call_us(lambda i: bb.get(f"key/{(i * 7919) % n:08d}"), 20000)
            t0 = time.perf_counter()
            bb.root()
            first_ms = (time.perf_counter() - t0) * 1e3
            root_us = per_call_us(lambda i: bb.root(), 20000)
            results[n] = get
            print(f"{n:>10} {get:>9.2f} {first_ms:>12.2f} {root_us:>9.2f}", flush=True)
            del bb
    print(f"get 100k/1k ratio: {results[100_000] / results[1_000]:.2f}x")

    # With a log every put appends a change record, and now and then a whole
    # one (the log is compacted when it passes four whole records). Measured
    # at 10k keys.
    with tempfile.TemporaryDirectory() as d:
        n, calls = 10_000, 200
        bb, path = loaded(d, n)
        t0 = time.perf_counter()
        for i in range(calls):
            bb.put(f"key/{i:08d}", "w" * 40)
        dt = time.perf_counter() - t0
        size = os.path.getsize(path)
        print(f"put with log at {n} keys: {dt / calls * 1e6:.1f} µs/call, log now {size / 1e6:.2f} MB")


if __name__ == "__main__":
    main()
