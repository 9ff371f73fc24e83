"""The live swarm demo: agents in separate processes on an embedded relay.

The parent process starts `tavrin-relay` (with its blob store) on a loopback
port, then one child process per agent. Every agent owns a `Blackboard` with
its own log file, joins one sealed room and answers the parent's commands,
one JSON line per command on its stdin, one JSON line per answer on its
stdout. Per round the parent asks every agent to submit its tensor, then
polls their states until the honest agents agree (same L1 root, same shield
root, same `resolve` output, the equivocator convicted everywhere) or the
round's time runs out, and prints one line per round.

Roles: honest agents submit noisy readings around a true vector that only the
parent knows; an equivocator signs two different vectors for each round
(which convicts it on every replica that sees both); an outlier submits
readings far from the truth. Honest agents record evidence against convicted
peers and against peers whose published readings stray from the robust
aggregate.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any

HONEST, EQUIVOCATOR, OUTLIER = "honest", "equivocator", "outlier"
ROOM = "demo-swarm"
# Larger than MAX_PAYLOAD_BYTES (15240), so `put` offloads it to the blob store.
REPORT_BYTES = 20000
NOISE = 0.05
OUTLIER_SHIFT = 40.0
# A published reading this far from the robust aggregate earns evidence.
STRAY = 1.0
# A proven fault costs a peer its trust in every dimension.
DIMENSIONS = ("causality", "consistency", "context", "gossip", "integrity", "model")


class DemoError(Exception):
    """An impossible request: reported as one line, exit code 2."""


class Interrupted(Exception):
    """SIGINT or SIGTERM reached the parent."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# ---------------------------------------------------------------- the agent


class _AgentSession:
    """One agent's Blackboard and what it has learnt; one method per command."""

    def __init__(self, cfg: dict[str, Any]) -> None:
        import tavrin_swarm

        self.cfg = cfg
        self.me: str = cfg["name"]
        self.role: str = cfg["role"]
        self.rng = random.Random(cfg["seed"])
        self.log = open(cfg["log"], "a", buffering=1, encoding="utf-8")
        self.peers: dict[str, int] = {}  # name -> node_num, learnt from L1
        self.evidence: dict[tuple[str, str], float] = {}
        self.bb = tavrin_swarm.Blackboard(
            cfg["path"],
            node_id=self.me,
            r2_url=cfg["r2_url"],
            relay_url=cfg["relay_url"],
            seal_secret=cfg["seal_secret"],
        )
        self.note(f"{self.role} agent, node_num {self.bb.node_num}")

    def note(self, text: str) -> None:
        self.log.write(f"{time.strftime('%H:%M:%S')} {self.me}: {text}\n")

    def join(self) -> None:
        """Joins the room, announces itself and, if asked to, writes the report."""
        bb, me = self.bb, self.me
        bb.connect(ROOM)
        bb.put(f"agents/{me}", str(bb.node_num))
        bb.put(f"status/{me}", "joined")
        if self.cfg.get("report"):
            report = f"report by {me}: " + "".join(
                self.rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(REPORT_BYTES)
            )
            bb.put("report/final", report)
            self.note(f"wrote a {len(report.encode())}-byte report (offloaded to the blob store)")

    def submit(self, cmd: dict[str, Any]) -> dict[str, Any]:
        r, truth = cmd["round"], cmd["truth"]
        rng, bb = self.rng, self.bb
        reading = [t + rng.gauss(0.0, NOISE) for t in truth]
        submitted = []
        if self.role == OUTLIER:
            reading = [t + OUTLIER_SHIFT + rng.gauss(0.0, NOISE) for t in truth]
        bb.submit_tensor("reading", reading, round=r)
        submitted.append(reading)
        if self.role == EQUIVOCATOR:
            # A second, different vector for the same round: whoever holds
            # both signatures can prove the equivocation. submit_tensor
            # refuses it; this agent is faulty on purpose.
            other = [t + OUTLIER_SHIFT / 2 for t in truth]
            bb._equivocate("reading", other, round=r)
            submitted.append(other)
        bb.put(f"reading/{r}/{self.me}", json.dumps(reading))
        self.note(f"round {r}: submitted {len(submitted)} vector(s)")
        return {"submitted": submitted}

    def state(self, cmd: dict[str, Any]) -> dict[str, Any]:
        bb = self.bb
        agg, out_root, _ = bb.resolve(cmd["round"], cmd["f"])
        return {
            "l1": bb.root(),
            "acfa": bb.root_acfa(),
            "agg": agg,
            "out_root": out_root,
            "convicted": sorted(bb.convicted()),
        }

    def judge(self, cmd: dict[str, Any]) -> dict[str, Any]:
        """Evidence from what this agent can see for itself: a conviction
        proof, and published readings far from the robust aggregate."""
        r = cmd["round"]
        self._learn_peers()
        agg, _, conv = self.bb.resolve(r, cmd["f"])
        if self.role == HONEST:
            self._blame_convicted(conv)
        pairs = self._readings(r, agg)
        return {"weighted": self.bb.trust_weighted_mean(pairs) if pairs else None}

    def finish(self, cmd: dict[str, Any]) -> dict[str, Any]:
        final = self.bb.get("report/final")
        ok = bool(final) and final[0].startswith("report by ") and len(final[0]) > REPORT_BYTES
        self.note("read the offloaded report back" if ok else "could not read the report back")
        return {"report_ok": ok}

    def close(self) -> None:
        self.log.close()

    def _learn_peers(self) -> None:
        for name in self.cfg["names"]:
            if name != self.me and name not in self.peers:
                got = self.bb.get(f"agents/{name}")
                if got:
                    self.peers[name] = int(got[0])

    def _blame(self, peer: str) -> None:
        """A proven fault costs the peer its trust in every dimension (once)."""
        for d in DIMENSIONS:
            self.bb.record_evidence(peer, d, 1.0)
            self.evidence[(peer, d)] = self.evidence.get((peer, d), 0.0) + 1.0
            self.note(f"evidence against {peer}: {d} +1.0")

    def _blame_convicted(self, conv: list[int]) -> None:
        by_num = {num: name for name, num in self.peers.items()}
        for num in conv:
            name = by_num.get(num)
            if name and (name, "integrity") not in self.evidence:
                self._blame(name)

    def _readings(self, r: int, agg: list[float] | None) -> list[tuple[str, float]]:
        """Every published reading's first coordinate; an honest agent blames
        the authors of readings that stray from the robust aggregate."""
        pairs = []
        for name in self.cfg["names"]:
            got = self.bb.get(f"reading/{r}/{name}")
            if not got:
                continue
            values = json.loads(got[0])
            pairs.append((name, values[0]))
            if self.role == HONEST and agg is not None and name != self.me:
                dist = max(abs(a - b) for a, b in zip(values, agg))
                if dist > STRAY and (name, "consistency") not in self.evidence:
                    self._blame(name)
        return pairs


def _agent_main(argv: list[str]) -> int:
    """One agent process: a Blackboard driven by JSON commands on stdin."""
    # The parent owns the lifetime of every agent: a terminal's Ctrl-C reaches
    # the whole process group, and the parent then stops the agents in order.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    agent = _AgentSession(json.loads(argv[0]))
    agent.join()

    def reply(obj: dict[str, Any]) -> None:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    commands = {"submit": agent.submit, "state": agent.state, "judge": agent.judge,
                "finish": agent.finish}
    reply({"ready": True, "node_num": agent.bb.node_num})
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["op"] == "quit":
            break
        if cmd["op"] in commands:
            reply(commands[cmd["op"]](cmd))
    agent.close()
    # The sync task runs on background threads until the process ends.
    sys.stdout.flush()
    os._exit(0)


# ---------------------------------------------------------------- the parent


@dataclass
class Agent:
    name: str
    role: str
    proc: subprocess.Popen[str]
    node_num: int = 0
    submitted: list[list[float]] = field(default_factory=list)

    def ask(self, cmd: dict[str, Any], timeout: float) -> dict[str, Any]:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.read(timeout)

    def read(self, timeout: float) -> dict[str, Any]:
        assert self.proc.stdout is not None
        box: list[str] = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)  # type: ignore[union-attr]
        reader.start()
        reader.join(timeout)
        if not box or not box[0]:
            raise RuntimeError(f"{self.name} stopped answering (see its log)")
        answer: dict[str, Any] = json.loads(box[0])
        return answer


def _port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def check_flags(args: argparse.Namespace) -> int:
    """Refuses impossible settings; returns the f used for `resolve`."""
    n, e, o = args.agents, args.equivocators, args.outliers
    if n < 1:
        raise DemoError(f"--agents must be at least 1, got {n}")
    if e < 0 or o < 0:
        raise DemoError("--equivocators and --outliers must not be negative")
    if args.rounds < 1:
        raise DemoError(f"--rounds must be at least 1, got {args.rounds}")
    if args.dim < 1:
        raise DemoError(f"--dim must be at least 1, got {args.dim}")
    if not args.round_timeout > 0:
        raise DemoError(f"--round-timeout must be positive, got {args.round_timeout}")
    honest = n - e - o
    # Equivocators drop out of every aggregate (a signer with two vectors in a
    # round is never a candidate), so f covers the outliers. Krum's guarantee
    # holds only while the candidates number at least 2f + 3: then each
    # honest candidate's n - f - 2 nearest neighbours are honest too, while
    # the f outliers, however tightly they cluster, must count honest ones
    # among theirs and score worse. Below that a tight cluster of outliers
    # can win the selection and steer the aggregate. The honest agents must
    # also be a majority of the room.
    f: int = o
    need = 2 * f + 3
    smallest = max(e + need, 2 * (e + o))
    if e + o > honest:
        raise DemoError(f"{e + o} hostile agents outnumber the {max(honest, 0)} honest ones (of {n}); "
                        f"the smallest room that works has {smallest} agents")
    if n - e < need:
        raise DemoError(f"{n} agents are too few for a robust aggregate with {o} outlier(s) and "
                        f"{e} equivocator(s): Krum tolerates f={f} only among at least 2f + 3 = {need} "
                        f"agents that sign one vector each; the smallest room that works has "
                        f"{smallest} agents")
    if args.port is not None:
        if not 1 <= args.port <= 65535:
            raise DemoError(f"--port must be 1 to 65535, got {args.port}")
        if not _port_is_free(args.port):
            raise DemoError(f"port {args.port} on 127.0.0.1 is busy")
    if args.dir and os.path.exists(args.dir) and os.listdir(args.dir):
        raise DemoError(f"--dir {args.dir} is not empty")
    return f


def _die_with_parent() -> None:
    # Linux: the relay gets SIGTERM should the demo itself be killed outright.
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def _start_relay(binary: str, data_dir: str, port: int, log_path: str) -> tuple[subprocess.Popen[bytes], int]:
    log = open(log_path, "wb")
    proc = subprocess.Popen(
        [binary, "--listen", f"127.0.0.1:{port}", "--data-dir", data_dir],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=_die_with_parent,
    )
    log.close()
    import re

    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(log_path, encoding="utf-8", errors="replace") as fh:
            m = re.search(r"listening on \S*?:(\d+)", fh.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError(f"the embedded relay did not start (see {log_path})")


def _stop(proc: subprocess.Popen[Any], grace: float) -> None:
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _mean(vectors: list[list[float]]) -> list[float]:
    return [sum(c) / len(vectors) for c in zip(*vectors)]


def _err(vec: list[float] | None, truth: list[float]) -> float | None:
    if vec is None:
        return None
    return max(abs(a - b) for a, b in zip(vec, truth))


def _fmt(x: float | None) -> str:
    return "none" if x is None else f"{x:.3f}"


def _within(vec: list[float] | None, readings: list[list[float]]) -> bool:
    """Whether every coordinate of vec lies within the readings' range there.

    The robust aggregate is a floor mean in Q16.16, so it may sit one unit
    (2**-16) below the smallest reading it averaged.
    """
    if vec is None or not readings:
        return False
    unit = 2.0**-16
    return all(min(col) - unit <= v <= max(col) + unit for v, col in zip(vec, zip(*readings)))


# The round table: a header, its alignment and what it means. Numbers are
# right-aligned, words left-aligned; widths are fixed before the first row
# from the longest text a column can hold, so rows printed as rounds finish
# line up with the header whatever they hold.
COLUMNS = (
    ("round", ">", "the shield round every agent submitted one reading to"),
    ("converged", ">", "honest agents on the most common L1 root / honest agents"),
    ("L1 roots", "<", "\"equal\" when every honest agent holds the same L1 (belief) root"),
    ("shield roots", "<", "\"equal\" when every honest agent holds the same shield root"),
    ("resolve", "<", "\"equal\" when every honest agent's resolve() gives the same output root"),
    ("convicted", "<", "agents convicted of equivocation (honest agents that convicted them all / honest agents)"),
    ("robust err", ">", "largest distance, over the coordinates, of the robust aggregate from the true value"),
    ("naive err", ">", "the same for the plain mean of every vector submitted, hostile ones included"),
    ("trust-weighted err", ">", "distance of the honest agents' trust-weighted mean of coordinate 0 from the truth"),
    ("honest range", "<", "\"inside\" when the robust aggregate lies within the honest readings in every coordinate"),
    ("wait", ">", "seconds from the submissions to agreement (or to the round's time-out)"),
)


def _table(widest: dict[str, str]) -> tuple[str, str, Any]:
    """The legend, the header line and a function that formats one row.

    widest maps a column to the longest text it can hold besides its header.
    """
    widths = [max(len(h), len(widest.get(h, ""))) for h, _, _ in COLUMNS]
    pad = max(len(h) for h, _, _ in COLUMNS)
    legend = "columns:\n" + "\n".join(f"  {h:<{pad}}  {text}" for h, _, text in COLUMNS)

    def row(cells: list[str]) -> str:
        return "  ".join(f"{c:{a}{w}}" for c, (_, a, _), w in zip(cells, COLUMNS, widths)).rstrip()

    return legend, row([h for h, _, _ in COLUMNS]), row


def _spawn_agents(args: argparse.Namespace, base: str, ws_url: str, r2_url: str,
                  rng: random.Random) -> tuple[list[Agent], list[float], str]:
    """Starts one process per agent, roles shuffled; returns the agents (with
    their node numbers once ready), the true vector and the report's author."""
    secret = secrets.token_hex(16)
    roles = [EQUIVOCATOR] * args.equivocators + [OUTLIER] * args.outliers
    roles += [HONEST] * (args.agents - len(roles))
    rng.shuffle(roles)
    names = [f"agent_{i}" for i in range(args.agents)]
    truth = [round(rng.uniform(-10, 10), 3) for _ in range(args.dim)]
    report_by = names[roles.index(HONEST)]
    env = dict(os.environ, TAVRIN_SEAL_SECRET=secret)
    agents: list[Agent] = []
    try:
        for name, role in zip(names, roles):
            cfg: dict[str, Any] = {
                "name": name, "role": role, "names": names, "seed": rng.getrandbits(32),
                "path": os.path.join(base, f"{name}.tavrin"), "log": os.path.join(base, f"{name}.log"),
                "r2_url": r2_url, "relay_url": ws_url, "seal_secret": None,
                "report": name == report_by,
            }
            err = open(cfg["log"], "ab")
            proc = subprocess.Popen(
                [sys.executable, "-m", "tavrin_swarm.demo", json.dumps(cfg)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True, env=env,
            )
            err.close()
            agents.append(Agent(name, role, proc))
        for a in agents:
            a.node_num = a.read(60)["node_num"]
    except BaseException:
        _stop_agents(agents)
        raise
    return agents, truth, report_by


def _await_agreement(args: argparse.Namespace, honest: list[Agent], liars: set[int], r: int,
                     f: int, started: float) -> tuple[dict[str, dict[str, Any]], bool]:
    """Polls the honest agents' states until they agree or the round's time
    is up; returns the last states and whether they agreed."""
    deadline = started + args.round_timeout
    while True:
        last = {a.name: a.ask({"op": "state", "round": r, "f": f}, 30) for a in honest}
        states = list(last.values())
        agreed = (len({s["l1"] for s in states}) == 1 and len({s["acfa"] for s in states}) == 1
                  and len({s["out_root"] for s in states}) == 1
                  and states[0]["agg"] is not None
                  and all(liars <= set(s["convicted"]) for s in states))
        if agreed or time.monotonic() > deadline:
            return last, agreed
        time.sleep(args.poll)


def _round_cells(r: int, agents: list[Agent], honest: list[Agent], states: list[dict[str, Any]],
                 verdicts: list[float | None], truth: list[float], waited: float) -> tuple[list[str], bool]:
    """One row of the round table, and whether the robust aggregate stayed
    within the honest readings."""
    l1 = {s["l1"] for s in states}
    acfa = {s["acfa"] for s in states}
    outs = {s["out_root"] for s in states}
    majority = max(l1, key=lambda root: sum(s["l1"] == root for s in states))
    converged = sum(s["l1"] == majority for s in states)
    convicted = sorted(set().union(*(set(s["convicted"]) for s in states)))
    conv_names = ",".join(a.name for a in agents if a.node_num in convicted) or "-"
    everywhere = sum(set(convicted) <= set(s["convicted"]) for s in states)
    naive = _mean([v for a in agents for v in a.submitted])
    robust = states[0]["agg"] if len(outs) == 1 else None
    inside = _within(robust, [v for a in honest for v in a.submitted])
    w = [v for v in verdicts if v is not None]
    weighted_err = abs(sum(w) / len(w) - truth[0]) if w else None

    def same(values: set[str]) -> str:
        return "equal" if len(values) == 1 else "differ"

    return [str(r), f"{converged}/{len(states)}", same(l1), same(acfa), same(outs),
            f"{conv_names} ({everywhere}/{len(states)})", _fmt(_err(robust, truth)),
            _fmt(_err(naive, truth)), _fmt(weighted_err), "inside" if inside else "OUTSIDE",
            f"{waited:.1f}s"], inside


def _summarise(say: Any, agents: list[Agent], liars: set[int], states: list[dict[str, Any]],
               reports: list[bool], all_ok: bool, all_inside: bool) -> int:
    """Prints the summary and the verdict; returns the exit code."""
    say("")
    say("summary")
    say(f"  honest agents on one L1 root:       {len({s['l1'] for s in states}) == 1}")
    say(f"  honest agents on one shield root:   {len({s['acfa'] for s in states}) == 1}")
    say(f"  same resolve output root:           {len({s['out_root'] for s in states}) == 1}")
    names_of = {a.node_num: a.name for a in agents}
    say("  equivocator(s) convicted everywhere: "
        f"{all(liars <= set(s['convicted']) for s in states)} "
        f"({', '.join(names_of[n] for n in sorted(liars)) or 'none'})")
    say(f"  offloaded report read by:           {sum(reports)}/{len(reports)} honest agents")
    say(f"  robust aggregate within the honest readings: {all_inside} (every round)")
    agree = all_ok and all(reports)
    # Agreement alone proves nothing about the answer: replicas can agree
    # on an aggregate that hostile agents steered, so the verdict names both.
    say(("the honest agents agree" if agree else "the honest agents did NOT agree")
        + ("; the robust aggregate stayed within the honest readings" if all_inside
           else "; the robust aggregate left the honest readings"))
    return 0 if agree and all_inside else 1


def _stop_agents(agents: list[Agent]) -> None:
    for a in agents:
        try:
            if a.proc.poll() is None and a.proc.stdin is not None:
                a.proc.stdin.close()  # EOF ends an idle agent by itself
        except OSError:
            pass
    for a in agents:
        _stop(a.proc, 2)


def run(args: argparse.Namespace, relay_binary: str | None) -> int:
    f = check_flags(args)
    if relay_binary is None:
        raise DemoError("tavrin-relay not found (pip install the package or set TAVRIN_RELAY_BIN)")

    def say(text: str) -> None:
        print(text, flush=True)

    def on_signal(signum: int, _frame: Any) -> None:
        raise Interrupted(signum)

    old = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    keep = bool(args.dir)
    base = os.path.abspath(args.dir) if keep else tempfile.mkdtemp(prefix="tavrin-demo-")
    relay: subprocess.Popen[bytes] | None = None
    agents: list[Agent] = []
    try:
        os.makedirs(base, exist_ok=True)
        import tavrin_swarm

        say(f"tavrin_swarm {tavrin_swarm.__version__} live swarm demo")
        say(f"working directory {base}")
        relay, port = _start_relay(relay_binary, os.path.join(base, "relay-data"),
                                   args.port or 0, os.path.join(base, "relay.log"))
        ws_url, r2_url = f"ws://127.0.0.1:{port}/ws", f"http://127.0.0.1:{port}/blobs"
        say(f"relay pid {relay.pid} at {ws_url}, blob store {r2_url}")

        agents, truth, report_by = _spawn_agents(args, base, ws_url, r2_url, random.Random(args.seed))
        say(f"{len(agents)} agents in one sealed room \"{ROOM}\" (each with its own log file):")
        for a in agents:
            say(f"  {a.name}  node {a.node_num:#018x}  {a.role}  pid {a.proc.pid}")
        say(f"{report_by} wrote a {REPORT_BYTES}-byte report, offloaded to the blob store")
        say(f"true value {truth}; resolve with f={f}")

        honest = [a for a in agents if a.role == HONEST]
        liars = {a.node_num for a in agents if a.role == EQUIVOCATOR}
        hostile = [a.name for a in agents if a.role != HONEST]
        nh = len(honest)
        legend, header, row = _table({
            "round": str(args.rounds),
            "converged": f"{nh}/{nh}",
            "L1 roots": "differ", "shield roots": "differ", "resolve": "differ",
            "convicted": f"{','.join(hostile) or '-'} ({nh}/{nh})",
            "robust err": _fmt(1000.0), "naive err": _fmt(1000.0), "trust-weighted err": _fmt(1000.0),
            "honest range": "OUTSIDE",
            "wait": f"{args.round_timeout + 99:.1f}s",
        })
        say("")
        say(legend)
        say("")
        say(header)
        all_ok = True
        all_inside = True
        last: dict[str, dict[str, Any]] = {}
        for r in range(1, args.rounds + 1):
            started = time.monotonic()
            for a in agents:
                a.submitted = a.ask({"op": "submit", "round": r, "truth": truth}, 30)["submitted"]
            last, agreed = _await_agreement(args, honest, liars, r, f, started)
            waited = time.monotonic() - started
            all_ok = all_ok and agreed
            verdicts = [a.ask({"op": "judge", "round": r, "f": f}, 30)["weighted"] for a in honest]
            cells, inside = _round_cells(r, agents, honest, list(last.values()), verdicts, truth,
                                         waited)
            all_inside = all_inside and inside
            say(row(cells))

        reports = [a.ask({"op": "finish"}, 60)["report_ok"] for a in honest]
        return _summarise(say, agents, liars, list(last.values()), reports, all_ok, all_inside)
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        _stop_agents(agents)
        if relay is not None:
            _stop(relay, 10)
        if not keep:
            shutil.rmtree(base, ignore_errors=True)
        for s, h in old.items():
            signal.signal(s, h)


if __name__ == "__main__":
    sys.exit(_agent_main(sys.argv[1:]))
