"""Figures of a blackboard's end and of a refusal, against a relay on
loopback.

    .venv/bin/python bench/lifecycle_bench.py [runs, default 100]

- flush: a writer process joins a room, puts one value and calls close()
  with a beat of a minute, so only close() can send it; counts the runs in
  which a peer got the value.
- close, dead relay: close() of a blackboard whose relay refuses TCP
  connections, and of one whose relay accepts and never answers.
- refusal: the time from connect() with a wrong api_key until status()
  says "refused" and until the logger "tavrin_swarm" has the line.
"""

import logging
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import start_relay  # noqa: E402

from tavrin_swarm import Blackboard  # noqa: E402

WRITER = """
import sys, time
from tavrin_swarm import Blackboard
bb = Blackboard(relay_url=sys.argv[1])
bb.connect("room")
deadline = time.monotonic() + 30
while bb.status()["state"] != "joined" and time.monotonic() < deadline:
    time.sleep(0.01)
bb.put(sys.argv[2], "last")
bb.close()
"""


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def summary(xs):
    xs = sorted(xs)
    return (f"median {statistics.median(xs) * 1000:.0f} ms, p99 "
            f"{xs[max(0, int(len(xs) * 0.99) - 1)] * 1000:.0f} ms, max {xs[-1] * 1000:.0f} ms")


def flush(relay, runs):
    reader = Blackboard(relay_url=relay.ws_url)
    reader.connect("room")
    wait_until(lambda: reader.status()["state"] == "joined", 30)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    env["TAVRIN_SYNC_MS"] = "60000"
    got = 0
    for i in range(runs):
        value = f"run {i}"
        subprocess.run([sys.executable, "-c", WRITER, relay.ws_url, value], env=env, check=True,
                       timeout=60)
        got += wait_until(lambda: reader.get(value) == ["last"], 5)
    reader.close()
    print(f"flush: the last write reached the peer in {got}/{runs} runs", flush=True)


def close_dead(runs):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(runs + 8)
    for name, port in (("refusing TCP", closed_port), ("silent", silent.getsockname()[1])):
        times = []
        for _ in range(runs):
            bb = Blackboard(relay_url=f"ws://127.0.0.1:{port}/ws")
            bb.connect("room")
            bb.put("k", "v")
            time.sleep(0.05)
            start = time.monotonic()
            bb.close()
            times.append(time.monotonic() - start)
        print(f"close, {name} relay: {summary(times)}", flush=True)
    silent.close()


class Catch(logging.Handler):
    def __init__(self):
        super().__init__()
        self.at = None

    def emit(self, record):
        if self.at is None and "API key not accepted" in record.getMessage():
            self.at = time.monotonic()


def refusal(keyed_relay, runs):
    logger = logging.getLogger("tavrin_swarm")
    to_status, to_log = [], []
    for _ in range(runs):
        catch = Catch()
        logger.addHandler(catch)
        bb = Blackboard(relay_url=keyed_relay.ws_url, api_key="wrong")
        start = time.monotonic()
        bb.connect("room")
        wait_until(lambda: bb.status()["state"] == "refused", 10)
        to_status.append(time.monotonic() - start)
        wait_until(lambda: catch.at is not None, 10)
        to_log.append((catch.at or time.monotonic()) - start)
        logger.removeHandler(catch)
        bb.close()
    print(f"refusal in status(): {summary(to_status)}", flush=True)
    print(f"refusal in the log: {summary(to_log)}", flush=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    logging.getLogger("tavrin_swarm").addHandler(logging.NullHandler())
    with tempfile.TemporaryDirectory() as d:
        relay = start_relay(Path(d) / "open")
        keys = Path(d) / "keys.txt"
        keys.write_text("the-key\n")
        keyed = start_relay(Path(d) / "keyed", api_keys_file=keys)
        try:
            flush(relay, runs)
            close_dead(runs)
            refusal(keyed, runs)
        finally:
            relay.stop()
            keyed.stop()


if __name__ == "__main__":
    main()
