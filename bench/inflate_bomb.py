"""An honest replica's memory and put latency before and after inflate bombs
arrive (BOMBS of them, 2 unless set): sealed belief frames of about 30 kB
each, offloaded to a file:// blob store behind 33-byte pointers, whose one
large element inflates to BOMB_MIB MiB, plus a small canary element whose
arrival says the frame was applied.

The replica runs in its own process (tests/python/sync_agent.py) against a
loopback stand-in relay (tests/python/sync_support.TestRelay) that injects
the pointers. Prints one JSON object: RSS before and after, put latency
(median of PUTS puts) before and after, the log file's growth, the blobs'
total size, and whether the large elements were kept.

    python bench/inflate_bomb.py            # the installed package
    PYTHONPATH=/path/to/other/build python bench/inflate_bomb.py
"""

import hashlib
import json
import os
import statistics
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt  # noqa: E402
from sync_support import Agent, TestRelay, encode_orset, room_key, wait_until  # noqa: E402

SECRET = "bench secret"
ROOM = "bomb"
BOMB_MIB = int(os.environ.get("BOMB_MIB", "31"))
BOMBS = int(os.environ.get("BOMBS", "2"))
PUTS = 9


def sealed_deflated(body):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = b"\x01" + c.compress(body) + c.flush()
    nonce = os.urandom(24)
    return b"\x10" + nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(
        payload, b"\x00", nonce, room_key(SECRET, ROOM, 0))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def put_ms(agent, tag):
    times = []
    for i in range(PUTS):
        t = time.perf_counter()
        agent.put(f"{tag}{i}", "v" * 100)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        store = tmp / "store"
        store.mkdir()
        log = tmp / "honest.tavrin"
        relay = TestRelay()
        agent = Agent(tmp, "honest", seal_secret=SECRET, r2_url=f"file://{store}", path=str(log),
                      relay_url=relay.url)
        try:
            agent.connect(ROOM)
            assert wait_until(lambda: relay.hellos, timeout=10)
            conn = max(relay.hellos)
            for i in range(200):
                agent.put(f"base{i}", "x" * 200)
            time.sleep(0.5)
            rss0, put0, log0 = rss_mib(agent.proc.pid), put_ms(agent, "before"), log.stat().st_size
            tag = ("ab" * 32 + ":" + "00" * 8)
            blobs = []
            for n in range(BOMBS):
                state = {f"bomb{n}\0" + "b" * (BOMB_MIB << 20): [(tag, 2 * n + 1)],
                         f"canary{n}\0ok": [(tag, 2 * n + 2)]}
                blob = sealed_deflated(encode_orset(state))
                digest = hashlib.sha256(blob).digest()
                (store / digest.hex()).write_bytes(blob)
                blobs.append(blob)
                relay.inject(conn, b"\x1e" + digest)
            arrived = wait_until(
                lambda: all(agent.get(f"canary{n}") == ["ok"] for n in range(BOMBS)), timeout=60)
            time.sleep(0.5)
            rss1 = rss_mib(agent.proc.pid)
            put1 = put_ms(agent, "after")
            log1 = log.stat().st_size
            kept = [len(agent.get(f"bomb{n}")) for n in range(BOMBS)]
            print(json.dumps({
                "bomb_blob_bytes": sum(map(len, blobs)),
                "bombs": BOMBS,
                "inflates_to_mib_each": BOMB_MIB,
                "applied": bool(arrived),
                "bomb_elements_kept": sum(kept),
                "rss_mib_before": round(rss0, 1),
                "rss_mib_after": round(rss1, 1),
                "rss_growth_mib": round(rss1 - rss0, 1),
                "put_ms_median_before": round(put0, 2),
                "put_ms_median_after": round(put1, 2),
                "log_bytes_before": log0,
                "log_bytes_after": log1,
            }, indent=1))
        finally:
            agent.close()
            relay.stop()


if __name__ == "__main__":
    main()
