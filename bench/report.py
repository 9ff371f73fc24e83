"""The performance report: runs every benchmark and writes bench/REPORT.md
with its tables and PNG plots (bench/report/*.png).

    bash scripts/bench-report.sh [ARGS]     (builds what it needs, then runs this)
    .venv/bin/python bench/report.py [--profile quick|full|tiny] [--only NAME,...]
                                     [--out bench/REPORT.md] [--build build/dev]

Profiles: `quick` (the default) runs small sizes in a few minutes; `full`
runs the sizes each benchmark uses on its own; `tiny` only proves that the
report can be made (the test suite runs it). Every figure, the peers'
(NumPy's Krum, the Python relay) included, is measured in this run on this
machine; nothing is copied from an earlier one.

The programs under build/*/bench come from a build configured with
-DTAVRIN_BUILD_BENCH=ON (scripts/test.sh makes one in build/dev); the
Python benchmarks use the installed tavrin_swarm and the tavrin-relay next
to the interpreter (TAVRIN_RELAY_BIN overrides it). Only loopback is used.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tavrin_swarm import cli

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(BENCH))

PROFILES = {
    "tiny": {
        "convergence_sizes": [2, 3], "convergence_trials": 3, "idle_seconds": 1.0,
        "resolve_n": [8, 16], "resolve_d": [64],
        "fanout_receivers": [2, 4], "fanout_frames": 200, "fanout_paced_frames": 50,
        "fanout_rate": 100.0,
        "l1_keys": [100, 1000], "l1_calls": 200, "l1_puts": 5,
        "log_writes": 200, "log_every": 1,
        "shield": ["--replicas", "4", "--values", "16", "--rounds", "1"],
        "programs": [], "blob_roundtrip": False,
    },
    "quick": {
        "convergence_sizes": [2, 4, 8, 16], "convergence_trials": 12, "idle_seconds": 5.0,
        "resolve_n": [8, 16, 32, 64, 128], "resolve_d": [1024],
        "fanout_receivers": [4, 16, 32], "fanout_frames": 1000, "fanout_paced_frames": 400,
        "fanout_rate": 200.0,
        "l1_keys": [1_000, 10_000, 100_000], "l1_calls": 5000, "l1_puts": 20,
        "log_writes": 2000, "log_every": 1,
        "shield": ["--replicas", "8", "--values", "256", "--rounds", "4"],
        "programs": ["seal_bench", "frame_bench", "epistemic_bench", "l1_bench"],
        "blob_roundtrip": True,
    },
    "full": {
        "convergence_sizes": [2, 8, 32], "convergence_trials": 40, "idle_seconds": 15.0,
        "resolve_n": [16, 32, 64, 128, 256], "resolve_d": [1024, 4096],
        "fanout_receivers": [8, 32, 63], "fanout_frames": 5000, "fanout_paced_frames": 2000,
        "fanout_rate": 500.0,
        "l1_keys": [1_000, 10_000, 100_000], "l1_calls": 20000, "l1_puts": 50,
        "log_writes": 10000, "log_every": 5,
        "shield": [],
        "programs": ["seal_bench", "frame_bench", "epistemic_bench", "l1_bench"],
        "blob_roundtrip": True,
    },
}
SECTIONS = ["convergence", "resolve", "fanout", "l1", "log", "shield", "blobs", "programs"]


class Report:
    """Collects the Markdown text and the plots of one run."""

    def __init__(self, out: Path, plots: Path):
        self.out = out
        self.plots = plots
        self.lines: list[str] = []

    def add(self, *lines: str) -> None:
        self.lines.extend(lines)

    def table(self, header: list[str], rows: list[list[str]]) -> None:
        self.add("| " + " | ".join(header) + " |", "|" + "---|" * len(header))
        for row in rows:
            self.add("| " + " | ".join(row) + " |")
        self.add("")

    def block(self, text: str) -> None:
        self.add("```", text.rstrip("\n"), "```", "")

    def plot(self, name: str, title: str, xlabel: str, ylabel: str, series, *,
             logx: bool = False, logy: bool = False, marker: str | None = "o") -> None:
        """series: (label, xs, ys) triples, drawn as lines (with markers)."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
        for label, xs, ys in series:
            ax.plot(xs, ys, marker=marker, label=label, linewidth=1.5 if marker else 0.8)
        ax.set_title(title)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        if logx:
            ax.set_xscale("log")
        if logy:
            ax.set_yscale("log")
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.tight_layout()
        self.plots.mkdir(parents=True, exist_ok=True)
        path = self.plots / f"{name}.png"
        fig.savefig(path)
        plt.close(fig)
        self.add(f"![{title}]({os.path.relpath(path, self.out.parent)})", "")

    def write(self) -> None:
        self.out.parent.mkdir(parents=True, exist_ok=True)
        self.out.write_text("\n".join(self.lines).rstrip("\n") + "\n")


def relay_binary() -> str:
    binary = cli.relay_binary()
    if not binary or not os.access(binary, os.X_OK):
        raise SystemExit("report: tavrin-relay not found (install the wheel or set TAVRIN_RELAY_BIN)")
    # The benchmarks' own launchers read it from here.
    os.environ["TAVRIN_RELAY_BIN"] = binary
    return binary


def program(build: Path, name: str) -> Path:
    path = build / "bench" / name
    if not os.access(path, os.X_OK):
        raise SystemExit(f"report: {path} not found: configure {build} with -DTAVRIN_BUILD_BENCH=ON "
                         f"and build the target {name}")
    return path


def fmt(v: float, digits: int = 2) -> str:
    return f"{v:,.{digits}f}"


# ---------------------------------------------------------------- sections


def convergence(rep: Report, p: dict) -> None:
    import sync_convergence as sc

    rep.add("## Convergence latency vs swarm size", "",
            f"One replica puts a fresh value; every other replica (each its own process) polls "
            f"its `get` and notes when the value appears. {p['convergence_trials']} trials per size, "
            f"beat {sc.BEAT_MS} ms, one local tavrin-relay (`bench/sync_convergence.py`).", "")
    rows, p50s, p99s = [], [], []
    sizes = p["convergence_sizes"]
    with tempfile.TemporaryDirectory(prefix="tavrin-report-sync-") as tmp:
        for n in sizes:
            t = sc.convergence(n, p["convergence_trials"], Path(tmp))
            p50, p99 = sc.percentile(t, 50), sc.percentile(t, 99)
            p50s.append(p50)
            p99s.append(p99)
            rows.append([str(n), fmt(p50, 1), fmt(p99, 1), fmt(p50 / sc.BEAT_MS), fmt(p99 / sc.BEAT_MS)])
        idle = sc.idle(p["idle_seconds"], Path(tmp))
    rep.table(["replicas", "p50 ms", "p99 ms", "p50 beats", "p99 beats"], rows)
    rep.plot("convergence", "Convergence latency vs swarm size", "replicas in the room", "ms",
             [("p50", sizes, p50s), ("p99", sizes, p99s),
              ("one beat", sizes, [sc.BEAT_MS] * len(sizes))])
    rep.add(f"An idle replica (100 keys, {idle['beats']:.0f} beats, nothing changing): "
            f"{100 * idle['cpu_share']:.2f}% of a core, {idle['cpu_us_per_beat']:.0f} µs CPU per "
            f"beat, {idle['frames_per_beat']:.3f} state frames per beat.", "")


def resolve(rep: Report, p: dict, build: Path) -> None:
    import resolve_bench as rb

    exe = program(build, "resolve_bench")
    rep.add("## resolve time vs n, against NumPy Krum", "",
            "The exact integer Krum of `resolve` on one round of n signers (f = the most the round "
            "tolerates) against two float64 NumPy Krums on the very same values: the pairwise loop "
            "of federated-learning code and a vectorised Gram-matrix form. `exact` is a replica's "
            "state (signatures checked when they arrived), `cold` checks every content hash and "
            "signature again (`bench/resolve_bench.py`). Median milliseconds.", "")
    rows, by_d = [], {}
    with tempfile.TemporaryDirectory(prefix="tavrin-report-resolve-") as tmp:
        for d in p["resolve_d"]:
            for n in p["resolve_n"]:
                m = rb.measure(exe, n, d, tmp)
                by_d.setdefault(d, []).append(m)
                rows.append([str(n), str(d), str(m["f"]), fmt(m["exact"]), fmt(m["cold"]),
                             fmt(m["sig_pct"], 1), fmt(m["np_pair"]), fmt(m["np_gram"]),
                             fmt(m["exact"] / m["np_pair"]), fmt(m["exact"] / m["np_gram"])])
    rep.table(["n", "d", "f", "exact ms", "cold ms", "sig %", "NumPy pairwise ms", "NumPy Gram ms",
               "exact / pairwise", "exact / Gram"], rows)
    d = p["resolve_d"][-1]
    ms = by_d[d]
    ns = [m["n"] for m in ms]
    rep.plot("resolve", f"resolve time vs n (d = {d})", "signers n", "ms",
             [("exact resolve", ns, [m["exact"] for m in ms]),
              ("exact, cold", ns, [m["cold"] for m in ms]),
              ("NumPy Krum, pairwise", ns, [m["np_pair"] for m in ms]),
              ("NumPy Krum, Gram", ns, [m["np_gram"] for m in ms])], logx=True, logy=True)


def fanout(rep: Report, p: dict, binary: str) -> None:
    import relay_fanout as rf

    procs = max(2, os.cpu_count() or 2)
    rep.add("## Relay fan-out against a Python relay", "",
            f"One sender and R receivers in one room, {4096}-byte frames, through tavrin-relay and "
            f"through a minimal relay written with the `websockets` package, each freshly started "
            f"(`bench/relay_fanout.py`). Saturating: {p['fanout_frames']} frames as fast as the "
            f"relay reads them (delivered frames per second, summed over receivers). Paced: "
            f"{p['fanout_paced_frames']} frames at {p['fanout_rate']:g} frames/s (delivery latency "
            f"without queueing). On a machine with few cores the clients compete with the relay for "
            f"CPU, so the relay's CPU per delivered frame is the fairer comparison.", "")
    relays = [("tavrin-relay", lambda w: rf.start_tavrin(binary, w)),
              ("python-websockets", rf.start_python)]
    results: dict[tuple[str, str], list[dict]] = {}
    rows = []
    with tempfile.TemporaryDirectory(prefix="tavrin-report-fanout-") as tmp:
        for receivers in p["fanout_receivers"]:
            for kind in ("saturating", "paced"):
                args = argparse.Namespace(
                    frames=p["fanout_frames"] if kind == "saturating" else p["fanout_paced_frames"],
                    receivers=receivers, size=4096, rate=p["fanout_rate"], procs=procs, quiet=1.0,
                    coalesce_ms=1.0)
                for name, start in relays:
                    workdir = Path(tmp) / f"{kind}-{name}-{receivers}"
                    workdir.mkdir()
                    relay = start(workdir)
                    try:
                        r = rf.run(relay, args, kind == "paced")
                    finally:
                        relay.stop()
                    results.setdefault((kind, name), []).append(r)
                    cpu_us = r["cpu_s"] / max(1, r["delivered"]) * 1e6
                    rows.append([kind, str(receivers), name, f"{r['per_s']:,.0f}",
                                 f"{r['delivered'] / r['expected']:.1%}", fmt(r["p50_ms"]),
                                 fmt(r["p99_ms"]), fmt(cpu_us), f"{r['rss_mib']:.1f}"])
    rep.table(["run", "receivers", "relay", "delivered/s", "arrived", "p50 ms", "p99 ms",
               "relay CPU µs/frame", "peak RSS MB"], rows)
    xs = p["fanout_receivers"]
    names = [n for n, _ in relays]
    rep.plot("fanout_throughput", "Relay fan-out: delivered frames/s (saturating)", "receivers",
             "frames/s", [(n, xs, [r["per_s"] for r in results[("saturating", n)]]) for n in names])
    rep.plot("fanout_cpu", "Relay CPU per delivered frame (saturating)", "receivers",
             "µs per frame",
             [(n, xs, [r["cpu_s"] / max(1, r["delivered"]) * 1e6 for r in results[("saturating", n)]])
              for n in names])
    rep.plot("fanout_latency", "Relay delivery latency, p99 (paced)", "receivers", "ms",
             [(n, xs, [r["p99_ms"] for r in results[("paced", n)]]) for n in names])


def l1(rep: Report, p: dict) -> None:
    import l1_python as lp

    calls, puts = p["l1_calls"], p["l1_puts"]
    rep.add("## L1 get / put / root vs live keys", "",
            "Through the Python surface, on a replica loaded from a log holding n live keys "
            "(40-byte values): `get` of one key, the first `root` (builds the root cache), a "
            "`root` with nothing changed, and a `put` that overwrites a key (with its log "
            f"append, which may compact). Best of three passes of {calls} calls; {puts} puts.", "")
    rows, gets, roots, firsts, puts_ms = [], [], [], [], []
    keys = p["l1_keys"]
    with tempfile.TemporaryDirectory(prefix="tavrin-report-l1-") as d:
        for n in keys:
            bb, _ = lp.loaded(d, n)
            get_us = lp.per_call_us(lambda i: bb.get(f"key/{(i * 7919) % n:08d}"), calls)
            t0 = time.perf_counter()
            bb.root()
            first_ms = (time.perf_counter() - t0) * 1e3
            root_us = lp.per_call_us(lambda i: bb.root(), calls)
            t0 = time.perf_counter()
            for i in range(puts):
                bb.put(f"key/{(i * 7919) % n:08d}", "w" * 40)
            put_ms = (time.perf_counter() - t0) * 1e3 / puts
            del bb
            gets.append(get_us)
            roots.append(root_us)
            firsts.append(first_ms * 1e3)
            puts_ms.append(put_ms * 1e3)
            rows.append([f"{n:,}", fmt(get_us), fmt(first_ms), fmt(root_us), fmt(put_ms)])
    rep.table(["live keys", "get µs", "first root ms", "root µs (unchanged)", "put with log ms"], rows)
    rep.plot("l1", "L1 cost per call vs live keys", "live keys", "µs per call",
             [("get", keys, gets), ("root, unchanged", keys, roots),
              ("first root", keys, firsts), ("put with log", keys, puts_ms)], logx=True, logy=True)


def log_size(rep: Report, p: dict) -> None:
    from tavrin_swarm import Blackboard

    writes, every = p["log_writes"], p["log_every"]
    rep.add("## Log size vs writes", "",
            "The log file of one replica after each batch of writes. Every `put` appends a whole "
            "snapshot; once the file passes four times its latest snapshot and 4 MiB, the latest "
            "snapshot replaces it. Two workloads: every write a new key (the state grows), and "
            "overwrites of 100 keys: the live state stays 100 keys, but each overwrite leaves a "
            "signed tombstone, and a replica alone collects none (tombstones are collected when "
            "merges show the writer's clock 64 past them). 40-byte values.", "")
    series, rows = [], []
    with tempfile.TemporaryDirectory(prefix="tavrin-report-log-") as d:
        for label, key in (("new keys", lambda i: f"key/{i:08d}"),
                           ("overwrites of 100 keys", lambda i: f"key/{i % 100:08d}")):
            path = os.path.join(d, f"{label.split()[0]}.tavrin")
            bb = Blackboard(path)
            xs, ys = [0], [0.0]
            t0 = time.perf_counter()
            for i in range(1, writes + 1):
                bb.put(key(i), f"value-{i:033d}")
                if i % every == 0:
                    xs.append(i)
                    ys.append(os.path.getsize(path) / 1e6)
            elapsed = time.perf_counter() - t0
            del bb
            series.append((label, xs, ys))
            rows.append([label, f"{writes:,}", fmt(max(ys)), fmt(ys[-1]),
                         fmt(elapsed / writes * 1e3, 3)])
    rep.table(["workload", "writes", "largest file MB", "final file MB", "ms per put"], rows)
    rep.plot("log_size", "Log file size vs writes", "writes", "MB", series, marker=None)


def run_text(cmd: list[str], timeout: float) -> str:
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise SystemExit(f"report: {' '.join(cmd)} failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout


def shield(rep: Report, p: dict) -> None:
    args = p["shield"]
    rep.add("## A shield room", "",
            "Replicas (separate processes) in one sealed room submit one tensor each per round; "
            "the time until all return the same `resolve`, the relay's traffic per round and the "
            "replicas' CPU (`bench/shield_room.py " + " ".join(args) + "`).", "")
    rep.block(run_text([sys.executable, str(BENCH / "shield_room.py"), *args], 1800))


def blobs(rep: Report, p: dict) -> None:
    rep.add("## Blob offload round trip", "",
            "`put` + `get` of offloaded values against tavrin-relay's blob store and nginx "
            "(WebDAV PUT), plain and sealed, in MB/s (`bench/blob_roundtrip.py`).", "")
    rep.block(run_text([sys.executable, str(BENCH / "blob_roundtrip.py")], 1800))


PROGRAM_NOTES = {
    "seal_bench": "Sealing (XChaCha20-Poly1305 with its key derivation) against the raw cipher.",
    "frame_bench": "Building, sealing, opening and merging L1 state frames; zlib against libdeflate.",
    "epistemic_bench": "resolve against resolve_checked (the drift statistics' share).",
    "l1_bench": "The OR-Set, the Merkle root and the log in C++, without the Python shell.",
}


def programs(rep: Report, p: dict, build: Path) -> None:
    rep.add("## The C++ benchmark programs", "")
    if not p["programs"]:
        rep.add("(none in this profile)", "")
    for name in p["programs"]:
        exe = program(build, name)
        rep.add(f"### {name}", "", PROGRAM_NOTES.get(name, ""), "")
        rep.block(run_text([str(exe)], 1800))


# ---------------------------------------------------------------- main


def header(rep: Report, profile: str, binary: str) -> None:
    import tavrin_swarm

    try:
        commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip() or "?"
    except OSError:
        commit = "?"
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    rep.add("# Performance report", "",
            f"Made by `python bench/report.py --profile {profile}` on "
            f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC.", "")
    rep.table(["", ""], [
        ["tavrin_swarm", f"{tavrin_swarm.__version__} (commit {commit})"],
        ["tavrin-relay", binary],
        ["Python", platform.python_version()],
        ["CPU", f"{cpu}, {os.cpu_count()} logical cores"],
        ["load average at start", f"{os.getloadavg()[0]:.2f}"],
    ])
    rep.add("The machine may be shared: figures taken while other work runs are slower and noisier "
            "than on an idle one, and the ratios between tavrin and its peers (measured side by "
            "side in this run) are the steadier figures.", "")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--profile", choices=sorted(PROFILES), default="quick")
    ap.add_argument("--only", help="comma-separated sections: " + ",".join(SECTIONS))
    ap.add_argument("--out", default=str(BENCH / "REPORT.md"))
    ap.add_argument("--plots", help="directory of the PNGs (default: report/ beside --out)")
    ap.add_argument("--build", default=str(REPO / "build" / "dev"),
                    help="build directory with the bench programs (default build/dev)")
    args = ap.parse_args(argv)
    only = SECTIONS if not args.only else args.only.split(",")
    unknown = set(only) - set(SECTIONS)
    if unknown:
        ap.error(f"unknown sections: {', '.join(sorted(unknown))}")
    p = PROFILES[args.profile]
    out = Path(args.out).resolve()
    rep = Report(out, Path(args.plots).resolve() if args.plots else out.parent / "report")
    build = Path(args.build)
    binary = relay_binary()

    header(rep, args.profile, binary)
    steps = {
        "convergence": lambda: convergence(rep, p),
        "resolve": lambda: resolve(rep, p, build),
        "fanout": lambda: fanout(rep, p, binary),
        "l1": lambda: l1(rep, p),
        "log": lambda: log_size(rep, p),
        "shield": lambda: shield(rep, p),
        "blobs": lambda: blobs(rep, p) if p["blob_roundtrip"] else None,
        "programs": lambda: programs(rep, p, build),
    }
    durations = []
    for name in SECTIONS:
        if name not in only:
            continue
        print(f"report: {name} ...", file=sys.stderr, flush=True)
        t0 = time.monotonic()
        steps[name]()
        durations.append([name, f"{time.monotonic() - t0:.0f}"])
        rep.write()  # a partial report survives a later failure
    rep.add("## Run time per section", "")
    rep.table(["section", "seconds"], durations)
    rep.write()
    print(f"report: wrote {out} in {sum(float(s) for _, s in durations):.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
