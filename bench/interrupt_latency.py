"""How long Ctrl-C takes to stop a put or get that waits on a blob store
which accepted the connection and never answers (on 127.0.0.1).

Each run starts a Python child that blocks in the call, sends it SIGINT and
times, from the parent, the signal to the child's line saying that
KeyboardInterrupt reached the caller. The goal is about 100 ms (the wait
checks for signals every 50 ms).

    python bench/interrupt_latency.py [RUNS]
"""

import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHILD = r"""
import sys
from tavrin_swarm import Blackboard

port, mode, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
bb = Blackboard(path, r2_url=f"http://127.0.0.1:{port}/blobs")
if mode == "get":
    bb.put("k", '{"sealed":false,"sha256":"' + "ab" * 32 + '","size":1,"type":"blob_ref"}')
print("ready", flush=True)
try:
    bb.put("big", "x" * 20000) if mode == "put" else bb.get("k")
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def one(mode, tmp):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    conns, accepted = [], threading.Event()

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            conns.append(c)
            accepted.set()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(srv.getsockname()[1]), mode,
                              f"{tmp}/{mode}.tavrin"], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        accepted.wait(30)
        # Let the child settle into the wait before the signal.
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        seen = time.monotonic() - sent
        child.wait(timeout=30)
        return seen if line == "interrupted" else None
    finally:
        if child.poll() is None:
            child.kill()
        srv.close()
        for c in conns:
            c.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with tempfile.TemporaryDirectory() as tmp:
        for mode in ("put", "get"):
            times = [one(mode, tmp) for _ in range(runs)]
            ok = [x * 1000 for x in times if x is not None]
            print(f"{mode}: {len(ok)}/{runs} interrupted; SIGINT to KeyboardInterrupt seen by the "
                  f"parent: median {statistics.median(ok):.1f} ms, max {max(ok):.1f} ms")


if __name__ == "__main__":
    main()
