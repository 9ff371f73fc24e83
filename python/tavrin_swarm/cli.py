"""The tavrin-swarm command line.

    tavrin-swarm demo [--agents N] [--dir DIR]   a local swarm on an embedded relay
    tavrin-swarm relay [ARGS...]                 run the tavrin-relay server
    tavrin-swarm version
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import tavrin_swarm


def relay_binary() -> str | None:
    """The tavrin-relay installed next to this interpreter, else one on PATH."""
    env = os.environ.get("TAVRIN_RELAY_BIN")
    if env:
        return env
    beside = Path(sys.executable).with_name("tavrin-relay")
    if beside.exists():
        return str(beside)
    return shutil.which("tavrin-relay")


@contextmanager
def embedded_relay(data_dir: str):
    """Starts tavrin-relay on a free loopback port; yields (http base, ws url)."""
    binary = relay_binary()
    if binary is None:
        raise SystemExit("tavrin-swarm: tavrin-relay not found (pip install the package)")
    proc = subprocess.Popen(
        [binary, "--listen", "127.0.0.1:0", "--data-dir", data_dir],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            m = re.search(r"listening on [^\s]*?:(\d+)", line)
            if m:
                port = int(m.group(1))
        if port is None:
            raise SystemExit("tavrin-swarm: the embedded relay did not start")
        # Keep reading its log so that a full pipe never stalls the relay.
        threading.Thread(target=proc.stderr.read, daemon=True).start()
        yield f"http://127.0.0.1:{port}", f"ws://127.0.0.1:{port}/ws"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def demo(args: argparse.Namespace) -> int:
    base = args.dir or tempfile.mkdtemp(prefix="tavrin-demo-")
    os.makedirs(base, exist_ok=True)
    say = print
    say(f"tavrin_swarm {tavrin_swarm.__version__} — local swarm demo in {base}")
    with embedded_relay(os.path.join(base, "relay-data")) as (http_base, ws_url):
        say(f"embedded relay at {ws_url}, blob store at {http_base}/blobs")
        r2 = f"{http_base}/blobs"
        agents = []
        for i in range(args.agents):
            bb = tavrin_swarm.Blackboard(
                os.path.join(base, f"agent_{i}.tavrin"),
                node_id=f"agent_{i}",
                r2_url=r2,
                relay_url=ws_url,
                seal_secret=args.secret,
            )
            agents.append(bb)
            say(f"  agent_{i}: node_num {bb.node_num:#018x}")

        for i, bb in enumerate(agents):
            root = bb.put("task/plan", f"step {i}: gather sources")
            bb.put(f"agent_{i}/status", "working")
            say(f"  agent_{i} wrote its beliefs; L1 root {root}")

        report = "findings: " + "the quick brown fox " * 2000
        root = agents[0].put("report/final", report)
        say(f"  agent_0 stored a {len(report.encode())}-byte report (offloaded"
            f"{', sealed' if args.secret else ''}); root {root}")
        back = agents[0].get("report/final")
        assert back == [report], "the offloaded report did not come back"
        say("  agent_0 read the report back from the blob store")

        roots_before = [bb.root() for bb in agents]
        del agents
        restarted = [
            tavrin_swarm.Blackboard(
                os.path.join(base, f"agent_{i}.tavrin"),
                node_id=f"agent_{i}",
                r2_url=r2,
                seal_secret=args.secret,
            )
            for i in range(args.agents)
        ]
        roots_after = [bb.root() for bb in restarted]
        assert roots_after == roots_before, "a restarted agent lost beliefs"
        say("restarted every agent from its log: roots unchanged")
        for i, bb in enumerate(restarted):
            say(f"  agent_{i}: task/plan = {bb.get('task/plan')}")
    say("demo finished")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tavrin-swarm", description=tavrin_swarm.__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("demo", help="run a local swarm demo on an embedded relay")
    d.add_argument("--agents", type=int, default=4, help="number of agents (default 4)")
    d.add_argument("--dir", help="where agents keep their logs (default: a new temp dir)")
    d.add_argument("--secret", default="demo-room-secret", help="room seal secret ('' for none)")
    sub.add_parser("relay", help="run the tavrin-relay server (arguments pass through)", add_help=False)
    sub.add_parser("version", help="print the version")
    args, rest = parser.parse_known_args(argv)

    if args.command == "version":
        print(tavrin_swarm.__version__)
        return 0
    if args.command == "relay":
        binary = relay_binary()
        if binary is None:
            print("tavrin-swarm: tavrin-relay not found", file=sys.stderr)
            return 1
        os.execv(binary, [binary, *rest])
    if rest:
        parser.error("unrecognized arguments: " + " ".join(rest))
    return demo(args)


if __name__ == "__main__":
    sys.exit(main())
