"""The tavrin-swarm command line.

    tavrin-swarm demo [--agents N] [--equivocators E] [--outliers O] [--rounds R] [--port P]
                                                 a live swarm on an embedded relay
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
import threading
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import NoReturn

import tavrin_swarm


def relay_binary(fallbacks: Iterable[Path] = ()) -> str | None:
    """Where tavrin-relay is, or None. The one search order of the command
    line, the tests and the benchmarks:

    1. TAVRIN_RELAY_BIN, when set: an explicit choice wins;
    2. the tavrin-relay installed beside this interpreter: the one that came
       with this package, so its version matches;
    3. the first tavrin-relay on PATH;
    4. the first of `fallbacks` that is an executable file (a source checkout
       passes its newest build here).
    """
    env = os.environ.get("TAVRIN_RELAY_BIN")
    if env:
        return env
    beside = Path(sys.executable).with_name("tavrin-relay")
    if beside.exists():
        return str(beside)
    on_path = shutil.which("tavrin-relay")
    if on_path:
        return on_path
    return next((str(p) for p in fallbacks if p.is_file() and os.access(p, os.X_OK)), None)


def newest_build(checkout: Path) -> list[Path]:
    """The tavrin-relay programs under checkout/build/*, newest first."""
    builds = [p for p in checkout.glob("build/*/relay/tavrin-relay") if os.access(p, os.X_OK)]
    return sorted(builds, key=lambda p: p.stat().st_mtime, reverse=True)


@contextmanager
def embedded_relay(data_dir: str) -> Iterator[tuple[str, str]]:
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
    assert proc.stderr is not None
    stderr = proc.stderr
    try:
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            line = stderr.readline()
            if not line:
                break
            m = re.search(r"listening on [^\s]*?:(\d+)", line)
            if m:
                port = int(m.group(1))
        if port is None:
            raise SystemExit("tavrin-swarm: the embedded relay did not start")
        # Keep reading its log so that a full pipe never stalls the relay.
        threading.Thread(target=stderr.read, daemon=True).start()
        yield f"http://127.0.0.1:{port}", f"ws://127.0.0.1:{port}/ws"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line on stderr, exit code 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def demo(args: argparse.Namespace) -> int:
    from tavrin_swarm import demo as live

    try:
        return live.run(args, relay_binary())
    except live.DemoError as e:
        print(f"tavrin-swarm demo: error: {e}", file=sys.stderr)
        return 2
    except live.Interrupted as e:
        print("tavrin-swarm demo: interrupted; stopped every agent and the relay", file=sys.stderr)
        return 128 + e.signum
    except RuntimeError as e:
        print(f"tavrin-swarm demo: {e}", file=sys.stderr)
        return 1


def main(argv: list[str] | None = None) -> int:
    parser = _Parser(prog="tavrin-swarm", description=tavrin_swarm.__doc__)
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    d = sub.add_parser("demo", help="run a live swarm of agent processes on an embedded relay")
    d.add_argument("--agents", type=int, default=8, help="number of agents (default 8)")
    d.add_argument("--equivocators", type=int, default=1,
                   help="agents that sign two different vectors per round (default 1)")
    d.add_argument("--outliers", type=int, default=1,
                   help="agents that submit readings far from the truth (default 1)")
    d.add_argument("--rounds", type=int, default=4, help="tensor rounds (default 4)")
    d.add_argument("--dim", type=int, default=4, help="length of each tensor (default 4)")
    d.add_argument("--port", type=int, help="loopback port for the relay (default: a free one)")
    d.add_argument("--seed", type=int, help="seed for roles, truth and noise (default: random)")
    d.add_argument("--round-timeout", type=float, default=30.0,
                   help="seconds a round may take to converge (default 30)")
    d.add_argument("--poll", type=float, default=0.1, help=argparse.SUPPRESS)
    d.add_argument("--dir", help="keep the logs and relay data in DIR (default: a temp dir, removed)")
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
