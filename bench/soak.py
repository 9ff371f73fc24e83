"""Soak run: honest replicas and hostile members in one room on a loopback
relay for a long time, with writes, tensors and evidence throughout.

The room is sealed and its replicas offload large frames to the relay's blob
store: besides tensors and evidence, the replicas write and overwrite a fixed
set of --keys keys (each key has one writer, the replica it falls to), so the
beliefs' state must stay the same size however long the run.

Every --interval seconds it samples, from /proc, the resident memory, CPU
time and open descriptors of the relay, every replica and every hostile
member, and for each replica the size of its state (the log's last record)
and of its log file, and writes them to soak.csv; at the end it plots them
over time into soak.png, checks that every process is still alive and that
the honest replicas agree, and writes soak-summary.json. The exit status is
0 only when both checks pass.

    python bench/soak.py                       # 32 replicas, 2 hostile, 30 minutes
    python bench/soak.py --seconds 60 --interval 15 --out /tmp/soak

Hostile members are child processes of this script (--hostile-child); one
equivocates in every round, the other submits outliers, floods evidence with
NaN and infinities, sends forged proofs and replays old frames. All traffic
stays on 127.0.0.1, and every process stops by itself when its time is up.
"""

import argparse
import csv
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "scenarios"))

import swarm  # noqa: E402

ROUND_SECONDS = 2.0
SUBMITTERS = 5
# Replicas that overwrite keys each round, and how many keys each writes.
KEY_WRITERS = 4
KEYS_PER_WRITER = 25
SECRET = "soak-room-secret"
LOG_MAGICS = (b"TVR1", b"TVR2", b"TVR3")
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


# ---------------------------------------------------------------- sampling


def sample(pid):
    """(rss KB, cpu seconds, open descriptors) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICKS
        with open(f"/proc/{pid}/statm") as f:
            rss = int(f.read().split()[1]) * PAGE_KB
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, cpu, fds
    except (OSError, IndexError, ValueError):
        return None


def log_sizes(path):
    """(payload bytes of the last whole record, file bytes) of a replica's
    log. Records: "TVR1", "TVR2" (a whole store) or "TVR3" (a change since
    the record before), length (4 bytes big-endian), SHA-256, payload,
    CRC-32. The last whole record is the state as it was then; the change
    records after it are too small a part to count."""
    try:
        data = Path(path).read_bytes()
    except OSError:
        return 0, 0
    last, at = 0, 0
    while at + 40 <= len(data) and data[at:at + 4] in LOG_MAGICS:
        n = int.from_bytes(data[at + 4:at + 8], "big")
        if at + 44 + n > len(data):
            break
        if data[at:at + 4] != b"TVR3":
            last = n
        at += 44 + n
    return last, len(data)


class Sampler:
    def __init__(self, path):
        self.file = open(path, "w", newline="")
        self.out = csv.writer(self.file)
        self.out.writerow(["t_s", "process", "pid", "rss_kb", "cpu_s", "cpu_pct", "fds",
                           "state_kb", "log_kb"])
        self.last = {}
        self.rows = []

    def take(self, t, processes):
        for name, pid, log in processes:
            s = sample(pid)
            if s is None:
                continue
            rss, cpu, fds = s
            state_b, log_b = log_sizes(log) if log else (0, 0)
            prev = self.last.get(name)
            pct = 100.0 * (cpu - prev[1]) / (t - prev[0]) if prev and t > prev[0] else 0.0
            self.last[name] = (t, cpu)
            row = [round(t, 1), name, pid, rss, round(cpu, 2), round(pct, 1), fds,
                   round(state_b / 1024, 1), round(log_b / 1024, 1)]
            self.rows.append(row)
            self.out.writerow(row)
        self.file.flush()

    def close(self):
        self.file.close()


def plot(rows, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = {}
    for t, name, _pid, rss, _cpu, pct, fds, state_kb, log_kb in rows:
        series.setdefault(name, []).append((t / 60.0, rss / 1024.0, pct, fds, state_kb, log_kb))
    fig, axes = plt.subplots(5, 1, figsize=(10, 15), sharex=True)
    labels = ("RSS (MB)", "CPU (% of one core)", "open descriptors", "replica state (KB)",
              "replica log file (KB)")
    for name, points in sorted(series.items()):
        xs = [p[0] for p in points]
        if name == "relay":
            style = {"color": "tab:red", "linewidth": 2.0, "label": "relay", "zorder": 3}
        elif name.startswith("hostile"):
            style = {"color": "tab:orange", "linewidth": 1.5, "label": name, "zorder": 2}
        else:
            style = {"color": "tab:blue", "linewidth": 0.6, "alpha": 0.5,
                     "label": "replicas" if name == "h0" else None}
        for k, ax in enumerate(axes):
            ax.plot(xs, [p[k + 1] for p in points], **style)
    for ax, label in zip(axes, labels):
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
    axes[0].legend(loc="upper left", fontsize=8)
    axes[-1].set_xlabel("minutes")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def drift(rows, warmup_s):
    """Per metric, the change between the first sample after warm-up and the
    last one: relay alone, and the largest over the other processes."""
    first, last, cpu = {}, {}, {}
    for t, name, _pid, rss, cpu_s, pct, fds, state_kb, log_kb in rows:
        if t < warmup_s:
            continue
        first.setdefault(name, (t, rss, fds, state_kb, cpu_s))
        last[name] = (t, rss, fds, state_kb, cpu_s)
        cpu.setdefault(name, []).append(pct)
    out = {}
    for name in first:
        (t0, r0, f0, s0, c0), (t1, r1, f1, s1, c1) = first[name], last[name]
        # CPU as the mean % of one core over each half of the window.
        half = len(cpu[name]) // 2
        early, late = cpu[name][1:half + 1] or [0.0], cpu[name][half + 1:] or [0.0]
        out[name] = {"rss_kb": r1 - r0, "fds": f1 - f0, "state_kb": round(s1 - s0, 1),
                     "state_kb_end": s1,
                     "cpu_pct_first_half": round(sum(early) / len(early), 1),
                     "cpu_pct_second_half": round(sum(late) / len(late), 1),
                     "over_s": round(t1 - t0, 1)}
    return out


# ---------------------------------------------------------- hostile members


def sealing_member(url, room, seed):
    """A hostile member that knows the room's secret: it seals the state
    frames it sends (at epoch 0, which every replica opens)."""
    from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt
    from sync_support import room_key

    h = swarm.Hostile(url, room, seed)
    key = room_key(SECRET, room, 0)
    plain_send = h.send

    def send(frame):
        if frame and frame[0] <= 2:
            nonce = os.urandom(24)
            frame = bytes([16 + frame[0]]) + nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(
                b"\x00" + frame[1:], bytes([frame[0]]), nonce, key)
        plain_send(frame)

    h.send = send
    return h


def hostile_child(args):
    """One hostile member until its time is up; never raises on the wire."""
    rng = random.Random(args.seed)
    deadline = time.monotonic() + args.seconds + 5  # outlives the last sample
    start = args.start
    h = sealing_member(args.url, args.room, bytes([65 + args.seed]) * 32)
    nan, inf = float("nan"), float("inf")
    sent = 0
    while time.monotonic() < deadline:
        round_ = 1 + int((time.time() - start) / ROUND_SECONDS)
        try:
            if args.role == "equivocator":
                # Two vectors for every fourth round.
                if round_ % 4 == 0:
                    h.shield([h.contribution(round_, [10.0, 20.0, 30.0]),
                              h.contribution(round_, [11.0 + rng.random(), 20.0, 30.0])])
            else:
                if round_ % 2 == 0:
                    h.shield([h.contribution(round_, [1e9, -1e9, 1e9])])
                h.send(b"\x02" + swarm.wire.trust_body(
                    {"h0": {"integrity": {"x": nan, "h1": -inf}},
                     f"ghost{rng.randrange(4)}": {"model": {"x": inf}}}))
                junk = swarm.proof_record(round_, rng.getrandbits(64), os.urandom(32),
                                          os.urandom(32), os.urandom(64), os.urandom(64))
                h.shield([], proofs=[(os.urandom(32), junk)])
                old = h.frames()[-5:]
                for frame in old:
                    h.send(frame)
                with h._lock:
                    h.received.clear()  # what it replays stays recent and bounded
            sent += 1
        except Exception:
            try:
                h.close()
                h = sealing_member(args.url, args.room, bytes([65 + args.seed]) * 32)
            except Exception:
                pass
        time.sleep(ROUND_SECONDS / 2)
    h.close()
    print(json.dumps({"sent": sent}), flush=True)


# -------------------------------------------------------------------- run


def run(args):
    started = []
    try:
        return _run(args, started)
    finally:
        # Whatever happened, nothing this run started outlives it.
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def _run(args, started):
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="tavrin-soak-"))
    relay = swarm.start_relay(work / "relay")
    started.append(relay.proc)
    room = "soak"
    env = {"TAVRIN_SYNC_MS": str(args.beat_ms)}
    blobs = f"http://127.0.0.1:{relay.port}/blobs"
    logs = {f"h{i}": work / f"h{i}.tavrin" for i in range(args.replicas)}
    print(f"soak: relay on port {relay.port}; starting {args.replicas} replicas", flush=True)
    with ThreadPoolExecutor(8) as pool:
        replicas = list(pool.map(
            lambda i: swarm.Replica(work, f"h{i}", relay.ws_url, room, beat_ms=args.beat_ms,
                                    env=env, seal_secret=SECRET, r2_url=blobs,
                                    path=str(logs[f"h{i}"])), range(args.replicas)))
    started += [r.agent.proc for r in replicas]
    start = time.time()
    hostiles = []
    roles = ["equivocator", "flooder"]
    for k in range(args.hostile):
        cmd = [sys.executable, __file__, "--hostile-child", "--url", relay.ws_url,
               "--room", room, "--seed", str(k), "--role", roles[k % 2],
               "--seconds", str(args.seconds), "--start", str(start)]
        hostiles.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         text=True))
        started.append(hostiles[-1])
    processes = [("relay", relay.proc.pid, None)]
    processes += [(r.name, r.pid, logs[r.name]) for r in replicas]
    processes += [(f"hostile{k}", p.pid, None) for k, p in enumerate(hostiles)]

    sampler = Sampler(out / "soak.csv")
    t0 = time.monotonic()
    done = threading.Event()

    def sample_each_interval():
        # Its own thread, so a busy or starved workload loop cannot delay it.
        k = 0
        while True:
            sampler.take(time.monotonic() - t0, processes)
            k += 1
            if done.wait(max(0.0, t0 + k * args.interval - time.monotonic())):
                return

    sampling = threading.Thread(target=sample_each_interval, daemon=True)
    sampling.start()
    round_ = 0
    writes = 0
    n = len(replicas)
    while time.monotonic() - t0 < args.seconds:
        round_ += 1
        # Every state travels whole on every change and every eighth beat,
        # and a plaintext room caps a frame at 15240 bytes, so the work is
        # sized to fit: SUBMITTERS tensors a round (16 rounds are kept), one
        # writer overwriting one key (its last 64 tombstones are kept), one
        # piece of evidence a round. Every replica takes its turn at the
        # tensors and the evidence.
        for k in range(SUBMITTERS):
            i = (round_ * SUBMITTERS + k) % n
            replicas[i].submit(round_, swarm.honest_vector(i, round_))
        replicas[0].put("status", f"round {round_}")
        replicas[round_ % n].evidence(f"hostile{round_ % 2}", "integrity", 0.01)
        writes += SUBMITTERS + 2
        # The fixed key set: key k falls to replica k % n, which overwrites
        # a run of its keys whenever its turn comes.
        for w in range(KEY_WRITERS if args.keys else 0):
            i = (round_ * KEY_WRITERS + w) % n
            mine = list(range(i, args.keys, n))
            if not mine:
                continue
            turn = (round_ * KEY_WRITERS + w) // n
            for j in range(KEYS_PER_WRITER):
                k = mine[(turn * KEYS_PER_WRITER + j) % len(mine)]
                replicas[i].put(f"key{k:04d}", f"round {round_:06d} by {i:02d}")
                writes += 1
        while time.monotonic() - t0 < min(round_ * ROUND_SECONDS, args.seconds):
            time.sleep(0.05)
    done.set()
    sampling.join()
    sampler.take(time.monotonic() - t0, processes)
    sampler.close()

    for p in hostiles:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    alive = {"relay": relay.proc.poll() is None}
    alive.update({r.name: r.alive() for r in replicas})
    alive.update({f"hostile{k}": p.returncode == 0 for k, p in enumerate(hostiles)})

    final = round_ - 1
    probe = tuple(f"key{k:04d}" for k in (0, args.keys // 2, args.keys - 1)) if args.keys else ()
    t, view = swarm.wait_agreement(replicas, 120, rounds=(final,), keys=probe, interval=0.2)
    agreed = t is not None
    sample_view = view if agreed else view[0]
    summary = {
        "replicas": args.replicas,
        "hostile": args.hostile,
        "keys": args.keys,
        "seconds": args.seconds,
        "beat_ms": args.beat_ms,
        "rounds": round_,
        "writes": writes,
        "samples": len(sampler.rows),
        "all_alive": all(alive.values()),
        "dead": sorted(n for n, ok in alive.items() if not ok),
        "agreed": agreed,
        "agreement_s": t,
        "convicted": list(sample_view[2]),
        "resolve_final_round": json.loads(sample_view[3][0][1])[0] if sample_view[3] else None,
        "drift_after_warmup": drift(sampler.rows, args.warmup),
        "loadavg": os.getloadavg(),
    }
    (out / "soak-summary.json").write_text(json.dumps(summary, indent=1) + "\n")
    plot(sampler.rows, out / "soak.png",
         f"{args.replicas} replicas + {args.hostile} hostile, {args.seconds / 60:g} min, "
         f"beat {args.beat_ms} ms")
    for r in replicas:
        r.close()
    relay.stop()
    print(json.dumps({k: v for k, v in summary.items() if k != "drift_after_warmup"}), flush=True)
    return 0 if summary["all_alive"] and agreed else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=1800.0)
    ap.add_argument("--interval", type=float, default=60.0, help="seconds between samples")
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds left out of the drift figures (default: a sixth of the run)")
    ap.add_argument("--replicas", type=int, default=32)
    ap.add_argument("--hostile", type=int, default=2)
    ap.add_argument("--keys", type=int, default=1000,
                    help="size of the fixed key set the replicas overwrite (0: none)")
    ap.add_argument("--beat-ms", type=int, default=150)
    ap.add_argument("--out", default=str(REPO / "bench"))
    ap.add_argument("--hostile-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--url", help=argparse.SUPPRESS)
    ap.add_argument("--room", help=argparse.SUPPRESS)
    ap.add_argument("--seed", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--role", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=float, default=0.0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.hostile_child:
        return hostile_child(args)
    if args.warmup is None:
        args.warmup = args.seconds / 6
    return run(args)


if __name__ == "__main__":
    sys.exit(main() or 0)
