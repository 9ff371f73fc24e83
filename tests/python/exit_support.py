"""Programs that end while a daemon thread is inside a call of the package.

Each case is a small program: a daemon thread enters one call (and stays in
it, or calls it in a loop), the main thread waits until it has started and
returns. Shared by the exit tests and bench/exit_bench.py, which runs each
case many times.
"""

import os
import subprocess
import sys

PROLOGUE = """
import json, socket, sys, threading, time
from tavrin_swarm import Blackboard

# A server that accepts connections and never answers: uploads, fetches and
# handshakes to it wait until the program ends.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(64)
port = silent.getsockname()[1]
bb = Blackboard(r2_url=f"http://127.0.0.1:{port}/blobs",
                relay_url=f"ws://127.0.0.1:{port}/ws")
REF = json.dumps({"type": "blob_ref", "sha256": "ab" * 32, "size": 20000})
inside = threading.Event()

def work():
    inside.set()
    BODY

threading.Thread(target=work, daemon=True).start()
inside.wait()
time.sleep(0.05)
"""

# Indented by four spaces inside work().
CASES = {
    "put_upload": "bb.put('big', 'x' * 20000)",
    "get_fetch": "bb.put('ref', REF)\n    while True: bb.get('ref')",
    "local_puts": "i = 0\n    while True:\n        bb.put('k', str(i)); i += 1",
    "get_root": "while True:\n        bb.get('k'); bb.root()",
    "submit_resolve": "while True:\n        bb.submit_tensor('t', [1.0, 2.0], round=1); bb.resolve(1)",
    "connected_puts": "bb.connect('room')\n    i = 0\n    while True:\n        bb.put('k', str(i)); i += 1",
    "close_waiting": "bb.connect('room'); bb.close(timeout=30)",
    # Readers of changes: the watch thread, wait_for, and changes()' own
    # thread, each blocked in a take while a writer keeps them busy.
    "watch_and_wait": "bb.watch(lambda k, v: bb.get(k))\n"
                      "    threading.Thread(target=lambda: bb.wait_for('never'), daemon=True).start()\n"
                      "    import asyncio\n"
                      "    async def consume():\n"
                      "        async for _ in bb.changes(): pass\n"
                      "    threading.Thread(target=lambda: asyncio.run(consume()), daemon=True).start()\n"
                      "    i = 0\n"
                      "    while True:\n"
                      "        bb.put('k', str(i)); i += 1",
}


def program(case):
    return PROLOGUE.replace("BODY", CASES[case])


def run(case, timeout=60):
    """Runs one case in a fresh interpreter; returns (exit status, stderr)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    out = subprocess.run([sys.executable, "-c", program(case)], capture_output=True, text=True,
                         timeout=timeout, env=env)
    return out.returncode, out.stderr
